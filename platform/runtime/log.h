// Dated lines on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform {

/// Writes "2006/01/02 15:04:05 <message>\n" (local time) to standard error
/// in one write, so lines from different threads never interleave.
void LogLine(std::string_view message);

/// What a caught exception says: its what() for a std::exception.
std::string DescribeException(const std::exception_ptr& failure);

}  // namespace platform
