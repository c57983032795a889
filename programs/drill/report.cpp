/*
 * Expands line patterns and writes the lines through stdio, ending the process when a write fails.
 */
#include "report.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "fatal.hpp"

namespace drill {

void prepare_standard_output() {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void write_report_line(std::string_view line) {
  // Cleared so that a stale errno is not reported as the cause of this failure.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fputc('\n', stdout) != EOF;
  if (!written || std::ferror(stdout) != 0) {
    const int error = errno;
    fatal("Failed writing to stdout",
          os_error_rendering(std::error_code(error, std::system_category())));
  }
}

std::string fill_placeholders(std::string_view pattern,
                              std::initializer_list<std::uint64_t> values) {
  std::string line;
  const auto* value = values.begin();
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t slot = pattern.find("{}", at);
    // Without a further slot, the count passed is huge and substr clamps it to the rest of the
    // pattern.
    line.append(pattern.substr(at, slot - at));
    if (slot == std::string_view::npos) break;
    // Slots beyond the last value are dropped from the line.
    if (value != values.end()) line.append(std::to_string(*value++));
    at = slot + 2;
  }
  return line;
}

}  // namespace drill
