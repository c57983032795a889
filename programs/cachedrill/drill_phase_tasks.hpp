#pragma once
// cachedrill's phases: each with its per-peer task, as peerdrill runs it, and the same task timed.
// A timed task records its one operation's latency, failed or not, in `phase_latencies`, from its
// scheduled start, or from its own start when it has none.
//
// Each pending task's frame is memory that a phase of a million tasks writes and reads back from
// far away, so a timed task keeps its frame to the untimed one's two cache lines: it borrows the
// cache instead of copying it, which pays for the start time, and it reaches the recorder without
// a pointer. A task that awaited the untimed one would take a second frame: the read phases then
// took about twice as long, and a third cache line per frame still cost a fifth more.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/task.hpp>

#include "latency_clock.hpp"
#include "latency_recorder.hpp"
#include "peer_id.hpp"
#include "peer_tasks.hpp"
#include "phases.hpp"

namespace cachedrill {

// When an operation was to start; the clock's epoch when it had no schedule.
using ScheduledStart = LatencyRecorder::Clock::time_point;

template <class Cache>
using TimedPeerTask = korvo::Task<void> (*)(const Cache& cache, std::int32_t index,
                                            ScheduledStart start);

template <class Cache>
struct DrillPhase {
  drill::PhaseLabel label;
  drill::PeerTask<Cache> task;
  TimedPeerTask<Cache> timed_task;
};

// The timed form of the per-peer task of `work` (see peer_tasks.hpp): the same steps, timed. The
// cache must outlive the task.
template <korvo::PeerCache Cache, drill::OperationTally Tally, drill::PeerWork kWork>
korvo::Task<void> timed_peer(const Cache& cache, std::int32_t index, ScheduledStart start) {
  if (start == ScheduledStart()) start = LatencyClock::now();
  // Not a guard object, which would take room in the frame besides the start.
  try {
    if constexpr (kWork == drill::PeerWork::kInsert) {
      korvo::PeerHandle peer;
      co_await drill::detail::start_insert<Cache, Tally>(cache, index, peer);
    } else {
      const drill::PeerId id(index);
      if constexpr (kWork == drill::PeerWork::kRead) {
        co_await drill::detail::start_get<Cache, Tally>(cache, id);
      } else {
        co_await drill::detail::start_remove<Cache, Tally>(cache, id);
      }
    }
  } catch (...) {
    phase_latencies.record_since(start);
    throw;
  }
  phase_latencies.record_since(start);
}

template <korvo::PeerCache Cache, drill::OperationTally Tally>
constexpr TimedPeerTask<Cache> timed_task_for(drill::PeerWork work) {
  switch (work) {
    case drill::PeerWork::kInsert:
      return timed_peer<Cache, Tally, drill::PeerWork::kInsert>;
    case drill::PeerWork::kRead:
      return timed_peer<Cache, Tally, drill::PeerWork::kRead>;
    case drill::PeerWork::kRemove:
      return timed_peer<Cache, Tally, drill::PeerWork::kRemove>;
  }
  return nullptr;
}

// The six phases with the tasks, untimed and timed, that drive `Cache`.
template <korvo::PeerCache Cache, drill::OperationTally Tally = drill::NoTally>
inline constexpr std::array<DrillPhase<Cache>, drill::kBenchmarkPhases.size()> kDrillPhases = [] {
  std::array<DrillPhase<Cache>, drill::kBenchmarkPhases.size()> phases{};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const drill::PhasePlan& plan = drill::kBenchmarkPhases[i];
    phases[i] = {plan.label, drill::kPhases<Cache, Tally>[i].task,
                 timed_task_for<Cache, Tally>(plan.work)};
  }
  return phases;
}();

}  // namespace cachedrill
