#pragma once
// cachedrill's timed phases: each writes its start line, issues its operations as the settings
// say, and writes its end line with the elapsed whole milliseconds, then, with --latency, the
// percentiles of its operations' latencies. The measured time covers issuing, running and joining
// the operations and adding up their latencies; it excludes writing the phase's own lines.

#include <cstdint>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <span>
#include <vector>

#include "drill_phase_tasks.hpp"
#include "drill_settings.hpp"
#include "drill_watch.hpp"
#include "issue_operations.hpp"
#include "latency_recorder.hpp"
#include "latency_report.hpp"
#include "phase_clock.hpp"
#include "phase_result.hpp"
#include "phases.hpp"

namespace cachedrill {

// Runs `phases` in order, until one in which every operation failed. Must be driven by a runtime's
// block_on; the cache must outlive the run.
template <korvo::PeerCache Cache>
korvo::Task<std::vector<PhaseResult>> run_drill_phases(const Cache& cache,
                                                       const DrillSettings& settings,
                                                       std::span<const DrillPhase<Cache>> phases,
                                                       const drill::LineWriter& write_line,
                                                       DrillWatch& watch) {
  const bool timed = settings.records_latency();
  const IssuePlan plan{settings.peer_count, settings.concurrency, settings.rate, timed};
  std::vector<PhaseResult> results;
  for (const DrillPhase<Cache>& phase : phases) {
    const drill::PhaseClock clock(phase.label, settings.peer_count, write_line);
    watch.started(phase.label);
    const PhaseFailures failures = co_await issue_operations(phase, cache, plan);
    watch.joined(phase.label, failures);
    PhaseResult& result = results.emplace_back();
    if (timed) result.latency = phase_latencies.take();
    result.elapsed = clock.stop();
    result.name = phase.label.name;
    result.operations = settings.peer_count;
    result.failed = failures.failed;
    if (settings.show_latency) {
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): shown latencies are recorded.
      write_line(latency_line(phase.label.name, *result.latency));
    }
    if (!watch.reported(phase.label)) break;
  }
  co_return results;
}

}  // namespace cachedrill
