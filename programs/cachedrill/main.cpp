// cachedrill: measures any peer cache the way peerdrill measures the in-memory one: the same six
// phases, ids and per-peer tasks, against the cache that --cache names, over --peers peers; on
// request with bounded concurrency, at a fixed rate, and with the latencies of the operations.

#include <unistd.h>

#include <algorithm>
#include <korvo/runtime/runtime.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "allocator.hpp"
#include "arguments.hpp"
#include "cache_kinds.hpp"
#include "error_output.hpp"
#include "fatal.hpp"
#include "out_of_memory.hpp"
#include "report.hpp"

namespace {

constexpr int kUsageStatus = 2;

int usage_error(const std::string& message) {
  cachedrill::write_error_line("cachedrill: " + message);
  cachedrill::write_error_line("Try 'cachedrill --help' for more information.");
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  drill::install_out_of_memory_handler();
  drill::tune_allocator();
  drill::prepare_standard_output();
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const auto parsed = cachedrill::parse_arguments(arguments);
  if (!parsed) return usage_error(parsed.error());
  if (parsed->help) {
    drill::write_report_line(cachedrill::usage());
    return 0;
  }
  const auto kind = cachedrill::choose_cache(parsed->cache_url);
  if (!kind) return usage_error(kind.error());

  // The phases sum up their failures themselves: a report per failed task would be a million lines.
  auto runtime =
      korvo::Runtime::build(korvo::default_worker_count(), korvo::TaskFailureReports::kNone);
  if (!runtime) {
    drill::fatal("Failed building the Runtime", drill::os_error_rendering(runtime.error()));
  }
  const cachedrill::DrillSettings settings{
      .cache_url = parsed->cache_url,
      .peer_count = parsed->peer_count,
      .show_progress = ::isatty(STDERR_FILENO) == 1,
      .concurrency = parsed->concurrency,
      .rate = parsed->rate,
      .show_latency = parsed->latency,
      .json_path = parsed->json_path,
      .plot_path = parsed->plot_path,
  };
  const int status = (*runtime)->block_on(kind->drill(kind->label, settings));
  // Stops and joins the workers.
  runtime->reset();
  return status;
}
