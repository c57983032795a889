/*
 * Builds the run as a Boost.JSON tree, one object per phase, and serializes it into a single line
 * of text. The cache URL goes in only after its password is taken out.
 */
#include "run_json.hpp"

#include <boost/json.hpp>
#include <chrono>

#include "latency_report.hpp"
#include "url_without_password.hpp"

namespace cachedrill {
namespace {

// Zero in the settings stands for an option that was not given.
boost::json::value given_or_null(std::int32_t value) {
  if (value == 0) return nullptr;
  return value;
}

boost::json::object phase_object(const PhaseResult& phase) {
  using std::chrono::duration_cast;
  // Cut to whole milliseconds for display, while the rate uses the unrounded time: 1000 operations
  // in 12.5 ms show as 12 ms, but as 80000 per second.
  const auto elapsed_ms = duration_cast<std::chrono::milliseconds>(phase.elapsed).count();
  // A phase too short for the clock still did its operations in some time: say one nanosecond.
  const double seconds =
      std::chrono::duration<double>(std::max(phase.elapsed, decltype(phase.elapsed)(1))).count();
  // Boost.JSON keeps members in insertion order, so the figures appear as kReportedFigures lists
  // them.
  boost::json::object latency;
  for (const ReportedFigure& figure : kReportedFigures) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the caller records latencies.
    latency[figure.name] = figure_in_microseconds(*phase.latency, figure);
  }
  return {
      {"name", phase.name},
      {"elapsed_ms", elapsed_ms},
      {"operations", phase.operations},
      {"failed", phase.failed},
      {"per_second", static_cast<double>(phase.operations) / seconds},
      {"latency_us", std::move(latency)},
  };
}

}  // namespace

std::string run_json(std::string_view cache_label, const DrillSettings& settings,
                     std::span<const PhaseResult> phases) {
  boost::json::array phase_list;
  for (const PhaseResult& phase : phases) phase_list.emplace_back(phase_object(phase));
  const boost::json::object run = {
      {"cache", cache_label},
      {"url", url_without_password(settings.cache_url)},
      {"peers", settings.peer_count},
      {"concurrency", given_or_null(settings.concurrency)},
      {"rate", given_or_null(settings.rate)},
      {"phases", std::move(phase_list)},
  };
  // serialize adds no line end of its own, so the file's last newline comes from here.
  return boost::json::serialize(run) + "\n";
}

}  // namespace cachedrill
