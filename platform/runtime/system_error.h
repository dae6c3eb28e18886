// What a failed system call said, as an error code, and the one test for
// "try again later".
#pragma once

#include <cerrno>
#include <system_error>

namespace platform {

/// An errno value as an error code.
inline std::error_code ErrnoError(int error) { return {error, std::system_category()}; }

/// errno as an error code; read it right after the call that failed.
inline std::error_code LastError() { return ErrnoError(errno); }

/// The call would have had to wait (EAGAIN, EWOULDBLOCK).
inline bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

inline bool IsWouldBlock(const std::error_code& ec) {
    return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
           IsWouldBlock(ec.value());
}

}  // namespace platform
