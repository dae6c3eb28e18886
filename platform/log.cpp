#include "platform/log.h"

#include <time.h>
#include <unistd.h>

#include <string>

namespace platform {

void LogLine(std::string_view message) {
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    const std::size_t n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(message);
    line.push_back('\n');
    // Best effort: a closed standard error must not disturb serving.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string_view HttpDate() {
    thread_local time_t formattedSecond = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    // The coarse clock is read without a system call; a second's precision is
    // all the header carries.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec != formattedSecond) {
        struct tm utc {};
        ::gmtime_r(&now.tv_sec, &utc);
        length = ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        formattedSecond = now.tv_sec;
    }
    return {text, length};
}

}  // namespace platform
