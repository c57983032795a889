#pragma once
// How one phase's operations are issued: one task per peer, all spawned at once, or at most
// `concurrency` in flight, each of that many tasks doing one operation after another; either as
// fast as they go or, with a `rate`, on a fixed schedule (open loop), the k-th operation starting
// at k / rate seconds into the phase. When timed, each operation's latency is recorded from
// its scheduled start (so a stall counts against every operation it holds back, not only the one
// that stalled) or, without a schedule, from its own start.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "drill_phase_tasks.hpp"
#include "latency_clock.hpp"
#include "latency_recorder.hpp"
#include "phase_failures.hpp"
#include "phases.hpp"

namespace cachedrill {

struct IssuePlan {
  std::int32_t peer_count = 0;
  std::int32_t concurrency = 0;  // 0: one task per peer
  std::int32_t rate = 0;         // operations per second; 0: no schedule
  bool timed = false;            // whether latencies are recorded, in phase_latencies
};

// When each operation of a phase is to start.
class Schedule {
 public:
  using Clock = LatencyRecorder::Clock;

  Schedule(Clock::time_point origin, std::int32_t rate) noexcept : origin_(origin), rate_(rate) {}
  // Exact for every index: at most 2^31 x 10^9 nanoseconds fit in 64 bits.
  Clock::time_point start_of(std::int32_t index) const noexcept {
    return origin_ + std::chrono::nanoseconds(std::int64_t{index} * 1'000'000'000 / rate_);
  }

 private:
  Clock::time_point origin_;
  std::int64_t rate_;
};

namespace detail {

// The operation of peer `index`: the phase's task, or its timed task when the plan says so, timed
// from `at`, the operation's scheduled start, if it has one.
template <korvo::PeerCache Cache>
korvo::Task<void> operation(const DrillPhase<Cache>& phase, const Cache& cache, std::int32_t index,
                            const IssuePlan& plan, ScheduledStart at) {
  if (!plan.timed) return phase.task(cache, index);
  return phase.timed_task(cache, index, at);
}

struct LoopFailures {
  PhaseFailures failures;
  std::int32_t first_index = 0;  // of failures.first

  void note(std::int32_t index, std::exception_ptr failure) noexcept {
    if (failures.failed++ == 0 || index < first_index) {
      failures.first = std::move(failure);
      first_index = index;
    }
  }
  void add(LoopFailures other) noexcept {
    if (other.failures.failed == 0) return;
    const std::size_t failed = failures.failed + other.failures.failed;
    if (failures.failed == 0 || other.first_index < first_index) *this = std::move(other);
    failures.failed = failed;
  }
};

// One of the `concurrency` tasks: takes the next peer index until none is left, and does its
// operation. An operation's failure is counted here, so that the loop goes on.
template <korvo::PeerCache Cache>
korvo::Task<LoopFailures> operation_loop(const DrillPhase<Cache>& phase, const Cache& cache,
                                         const IssuePlan& plan,
                                         const std::optional<Schedule>& schedule,
                                         std::atomic<std::int64_t>& next_index) {
  LoopFailures failures;
  for (;;) {
    const std::int64_t taken = next_index.fetch_add(1, std::memory_order_relaxed);
    if (taken >= plan.peer_count) break;
    const auto index = static_cast<std::int32_t>(taken);
    try {
      ScheduledStart at{};
      if (schedule) {
        at = schedule->start_of(index);
        co_await korvo::sleep_until(at);
      }
      co_await operation(phase, cache, index, plan, at);
    } catch (...) {
      failures.note(index, std::current_exception());
    }
  }
  co_return failures;
}

template <korvo::PeerCache Cache>
korvo::Task<PhaseFailures> one_task_per_peer(const DrillPhase<Cache>& phase, const Cache& cache,
                                             const IssuePlan& plan,
                                             const std::optional<Schedule>& schedule) {
  std::vector<korvo::JoinHandle<>> handles;
  for (std::int32_t index = 0; index < plan.peer_count; ++index) {
    ScheduledStart at{};
    if (schedule) {
      at = schedule->start_of(index);
      co_await korvo::sleep_until(at);
    }
    // The list grows as the tasks are spawned, inside the timed window, as peerdrill's does.
    // NOLINTNEXTLINE(performance-inefficient-vector-operation)
    handles.push_back(korvo::spawn(operation(phase, cache, index, plan, at)));
  }
  const std::vector<korvo::Outcome> outcomes = co_await korvo::join_all(std::move(handles));
  co_return count_failures(outcomes);
}

template <korvo::PeerCache Cache>
korvo::Task<PhaseFailures> bounded_tasks(const DrillPhase<Cache>& phase, const Cache& cache,
                                         const IssuePlan& plan,
                                         const std::optional<Schedule>& schedule) {
  std::atomic<std::int64_t> next_index{0};
  std::vector<korvo::JoinHandle<LoopFailures>> loops;
  const std::int32_t loop_count = std::min(plan.concurrency, plan.peer_count);
  loops.reserve(static_cast<std::size_t>(loop_count));
  for (std::int32_t i = 0; i < loop_count; ++i) {
    loops.push_back(korvo::spawn(operation_loop(phase, cache, plan, schedule, next_index)));
  }
  LoopFailures failures;
  for (auto& outcome : co_await korvo::join_all(std::move(loops))) {
    // A loop catches what its operations throw: only a bug ends it early.
    if (!outcome) std::rethrow_exception(outcome.error());
    failures.add(*std::move(outcome));
  }
  co_return std::move(failures.failures);
}

}  // namespace detail

// Runs every operation of one phase, one per peer, and counts those that failed. Must be
// awaited where tasks can be spawned (a runtime's block_on).
template <korvo::PeerCache Cache>
korvo::Task<PhaseFailures> issue_operations(const DrillPhase<Cache>& phase, const Cache& cache,
                                            const IssuePlan& plan) {
  if (plan.timed) LatencyClock::anchor();
  std::optional<Schedule> schedule;
  if (plan.rate > 0) schedule.emplace(Schedule::Clock::now(), plan.rate);
  if (plan.concurrency > 0) co_return co_await detail::bounded_tasks(phase, cache, plan, schedule);
  co_return co_await detail::one_task_per_peer(phase, cache, plan, schedule);
}

}  // namespace cachedrill
