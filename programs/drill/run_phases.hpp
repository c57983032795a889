#pragma once
// Runs the timed phases. Each phase writes its start line, spawns one task per peer index from the
// calling (driving) thread, joins them all, releases their outcomes and writes its end line with
// the elapsed whole milliseconds. The measured time covers spawning, running and joining the tasks
// and releasing the outcomes; it excludes writing the phase's own lines.
//
// A `PhaseWatch` sees each phase besides: `started` once the clock runs, before the first spawn;
// `joined` with the outcomes, in index order, once every task has ended and before they are
// released (both inside the timed window, so they must be cheap); `reported` after the end line,
// whose false stops the run there. `DiscardOutcomes` watches nothing and compiles to nothing.

#include <concepts>
#include <cstdint>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "phase_clock.hpp"
#include "phases.hpp"

namespace drill {

template <class Watch>
concept PhaseWatch = requires(Watch& watch, const PhaseLabel& phase,
                              std::span<const korvo::Outcome> outcomes) {
  watch.started(phase);
  watch.joined(phase, outcomes);
  { watch.reported(phase) } -> std::same_as<bool>;
};

// A failed task has reported itself already (the runtime's default), so its outcome tells nothing
// more.
struct DiscardOutcomes {
  static void started(const PhaseLabel& /*phase*/) noexcept {}
  static void joined(const PhaseLabel& /*phase*/,
                     std::span<const korvo::Outcome> /*outcomes*/) noexcept {}
  static bool reported(const PhaseLabel& /*phase*/) noexcept { return true; }
};

// Runs `phases` in order over the indices 0 .. peer_count - 1. Must be awaited on a thread that
// drives a runtime (block_on), since the tasks are spawned onto it; `watch` must outlive the run.
// `Cache` comes from the cache alone, so that any contiguous range of phases converts to the span.
template <korvo::PeerCache Cache, PhaseWatch Watch>
Task<void> run_phases(Cache cache, std::int32_t peer_count,
                      std::type_identity_t<std::span<const Phase<Cache>>> phases,
                      LineWriter write_line, Watch& watch) {
  for (const Phase<Cache>& phase : phases) {
    const PhaseClock clock(phase.label, peer_count, write_line);
    watch.started(phase.label);
    {
      std::vector<korvo::JoinHandle<>> handles;
      for (std::int32_t index = 0; index < peer_count; ++index) {
        // The list grows as the tasks are spawned, inside the timed window, as any caller's would.
        // NOLINTNEXTLINE(performance-inefficient-vector-operation)
        handles.push_back(korvo::spawn(phase.task(cache, index)));
      }
      const std::vector<korvo::Outcome> outcomes = co_await korvo::join_all(std::move(handles));
      watch.joined(phase.label, outcomes);
    }
    clock.stop();
    if (!watch.reported(phase.label)) break;
  }
}

}  // namespace drill
