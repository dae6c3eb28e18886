#include "platform/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

boost::asio::awaitable<void> Sleep(std::chrono::steady_clock::duration duration) {
    // The end is rounded up to a whole millisecond, so that the pauses of many
    // requests end together: one wake-up serves them all instead of one each.
    const auto end = std::chrono::ceil<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() + duration);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, end);
    // A cancelled pause simply ends early; the handler carries on.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace platform
