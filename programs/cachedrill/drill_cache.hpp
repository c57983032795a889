#pragma once
// One run of the drill against a cache of type `Cache`: the report's type line, the cache opened
// from the URL, the six phases with their failures watched, then the files the settings ask for;
// the cache is released at the end.

#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "drill_phase_tasks.hpp"
#include "drill_phases.hpp"
#include "drill_settings.hpp"
#include "drill_watch.hpp"
#include "error_output.hpp"
#include "phases.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "run_files.hpp"

namespace cachedrill {

// Exit statuses of a run that got under way.
inline constexpr int kCompleteStatus = 0;
// The cache could not be opened, operations failed, or a file could not be written.
inline constexpr int kFailedStatus = 1;

// Must be driven by a runtime's block_on. Returns the exit status.
template <korvo::PeerCache Cache>
korvo::Task<int> drill_cache(std::string_view label, const DrillSettings& settings) {
  drill::write_report_line(drill::type_line(label));
  std::optional<std::string> url = settings.cache_url;
  auto opened = co_await Cache::create(1, 60, std::move(url));
  if (!opened) {
    write_error_line("cachedrill: cannot open the cache: " + opened.error().message);
    co_return kFailedStatus;
  }
  std::optional<ProgressLine> progress;
  if (settings.show_progress) progress.emplace();
  DrillWatch watch(settings.peer_count, progress ? &*progress : nullptr);
  // The tasks count their operations only for the progress line.
  const std::span<const DrillPhase<Cache>> phases =
      settings.show_progress ? std::span(kDrillPhases<Cache, CountedOperations>)
                             : std::span(kDrillPhases<Cache>);
  const Cache cache = std::move(*opened);
  const std::vector<PhaseResult> results =
      co_await run_drill_phases(cache, settings, phases, drill::write_report_line, watch);
  const bool files_written = write_run_files(label, settings, results);
  co_return watch.any_failed() || !files_written ? kFailedStatus : kCompleteStatus;
}

}  // namespace cachedrill
