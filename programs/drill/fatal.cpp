/*
 * Builds the complete report first, then sends it past stdio in a single write and ends the
 * process.
 */
#include "fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <korvo/runtime/failure.hpp>

namespace drill {

void fatal(std::string_view message, std::source_location where) {
  const std::string report =
      korvo::format_failure_report(korvo::current_thread_name(), &where, message);
  // A failed or short write is ignored, because the process ends either way.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, report.data(), report.size());
  // No unwinding, no static destructors: workers may still be running tasks.
  std::_Exit(kFatalExitStatus);
}

void fatal(std::string_view message, std::string_view value, std::source_location where) {
  std::string text(message);
  text.append(": ");
  text.append(value);
  // Passing where on keeps the caller's location instead of this line's.
  fatal(text, where);
}

std::string os_error_rendering(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace drill
