// Dated lines on standard error and the Date header's text.
#pragma once

#include <string_view>

namespace platform {

/// Writes "2006/01/02 15:04:05 <message>\n" (local time) to standard error
/// in one write, so lines from different threads never interleave.
void LogLine(std::string_view message);

/// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
/// formatted once per second per thread.
std::string_view HttpDate();

}  // namespace platform
