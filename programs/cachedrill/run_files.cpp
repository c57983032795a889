/*
 * Renders the requested outputs in memory and writes each in one go, reporting a failure where it
 * happens and passing it up as false.
 */
#include "run_files.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "error_output.hpp"
#include "latency_plot.hpp"
#include "run_json.hpp"

namespace cachedrill {
namespace {

// The result is false every time, so that callers can return it as their own.
bool cannot_write(const std::string& path, int error) {
  write_error_line("cachedrill: cannot write " + path + ": " +
                   std::error_code(error, std::system_category()).message());
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return cannot_write(path, errno);
  const bool put = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved at once, because fclose may overwrite errno. It means something only when the write fell
  // short.
  const int put_error = errno;
  // Buffered text reaches the file only as it closes: a full disk may show up here.
  if (std::fclose(file) != 0) return cannot_write(path, put ? errno : put_error);
  return put || cannot_write(path, put_error);
}

}  // namespace

bool write_run_files(std::string_view cache_label, const DrillSettings& settings,
                     std::span<const PhaseResult> phases) {
  bool written = true;
  if (!settings.json_path.empty()) {
    written = write_file(settings.json_path, run_json(cache_label, settings, phases)) && written;
  }
  if (!settings.plot_path.empty()) {
    // The call stands before "&& written", so the plot is attempted even when the JSON could not
    // be written.
    written = write_file(settings.plot_path,
                         latency_plot_svg(cache_label, settings.peer_count, phases)) &&
              written;
  }
  return written;
}

}  // namespace cachedrill
