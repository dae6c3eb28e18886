// What a failed system call said, as an error code, and the one test for
// "try again later".
#pragma once

#include <cerrno>
#include <system_error>

namespace platform {

/// errno as an error code; read it right after the call that failed.
inline std::error_code LastError() { return {errno, std::system_category()}; }

/// The call would have had to wait (EAGAIN, EWOULDBLOCK).
inline bool IsWouldBlock(const std::error_code& ec) {
    return ec == std::errc::operation_would_block ||
           ec == std::errc::resource_unavailable_try_again;
}

}  // namespace platform
