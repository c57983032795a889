#pragma once
// cachedrill's messages on standard error.

#include <string_view>

namespace cachedrill {

// Writes `line` and a line feed to standard error in one write, so that it cannot interleave with
// another thread's. A failed write is ignored: there is nowhere left to say so.
void write_error_line(std::string_view line) noexcept;

}  // namespace cachedrill
