#pragma once
// cachedrill's phases: each with its per-peer task, as peerdrill runs it, and the same task timed.
// A timed task records its one operation's latency from its scheduled start, or from its own start
// when it has none. It is a task of its own, built from the same steps as the untimed one, rather
// than a task that awaits the untimed one: a second frame per operation cost far more than the
// timing itself (on the hash map, the read phases took about twice as long).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>

#include "latency_recorder.hpp"
#include "peer_id.hpp"
#include "peer_tasks.hpp"
#include "phases.hpp"

namespace cachedrill {

using ScheduledStart = std::optional<LatencyRecorder::Clock::time_point>;

template <class Cache>
using TimedPeerTask = korvo::Task<void> (*)(Cache cache, std::int32_t index,
                                            ScheduledStart scheduled, LatencyRecorder& recorder);

template <class Cache>
struct DrillPhase {
  drill::PhaseLabel label;
  drill::PeerTask<Cache> task;
  TimedPeerTask<Cache> timed_task;
};

// The timed form of the per-peer task of `work` (see peer_tasks.hpp): the same steps, between the
// start of the latency span and its end.
template <korvo::PeerCache Cache, drill::OperationTally Tally, drill::PeerWork kWork>
korvo::Task<void> timed_peer(Cache cache, std::int32_t index, ScheduledStart scheduled,
                             LatencyRecorder& recorder) {
  const LatencySpan span(recorder, scheduled.value_or(LatencyRecorder::Clock::now()));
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
