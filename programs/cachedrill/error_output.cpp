/*
 * Gathers a message and its line feed into one unbuffered writev call.
 */
#include "error_output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <array>

namespace cachedrill {

void write_error_line(std::string_view line) noexcept {
  std::array<char, 1> line_feed = {'\n'};
  // The cast is needed because iovec's pointer is not const; writev only reads through it.
  const std::array<iovec, 2> pieces = {iovec{const_cast<char*>(line.data()), line.size()},
                                       iovec{line_feed.data(), line_feed.size()}};
  [[maybe_unused]] auto written = ::writev(STDERR_FILENO, pieces.data(), pieces.size());
}

}  // namespace cachedrill
