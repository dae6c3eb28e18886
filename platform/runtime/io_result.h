// The outcome of one read or write, the same for a transport's read and a
// handler's write: the bytes it moved and the error that ended it.
#pragma once

#include <cstddef>
#include <system_error>

namespace platform {

struct IoResult {
    std::size_t count = 0;
    std::error_code error;
};

}  // namespace platform
