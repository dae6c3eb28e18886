#include <boost/asio/steady_timer.hpp>

#include "platform/async_operation.h"
#include "platform/http.h"

namespace platform {

Task<void> Sleep(std::chrono::steady_clock::duration duration) {
    // The end is rounded up to a whole millisecond, so that the pauses of many
    // requests end together: one wake-up serves them all instead of one each.
    const auto end = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() + duration);
    boost::asio::io_context& loop = co_await CurrentLoop{};
    boost::asio::steady_timer timer(loop, end);
    // A cancelled pause simply ends early; the handler carries on.
    co_await AwaitOperation<boost::system::error_code>(
        [&](auto handler) { timer.async_wait(std::move(handler)); });
}

}  // namespace platform
