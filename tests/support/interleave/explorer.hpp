#pragma once
// Systematic exploration of thread interleavings for tests of lock-free code.
//
// A scenario is a few threads of test code over objects whose shared steps (an atomic operation, a
// mutex lock or unlock, a post to another thread's queue) call `yield` or `block_until` first.
// `explore` runs the scenario once per interleaving of those steps: the threads are real threads,
// but only one runs at a time, from one visible step to its next, in the order the explorer picks.
// Between any two steps the explorer runs the scenario's invariant; after the threads end, its
// final check. A thread waiting in `block_until` (a mutex another thread holds, an empty queue) is
// not runnable until its condition holds; if no thread is runnable while some have not ended, the
// run has deadlocked (a lost wake-up).
//
// Interleavings are enumerated depth first, replaying the prefix of the previous run and trying
// the next choice at the last point that has one. The search is bounded by preemptions: switching
// away from a thread that could go on counts as one, switching when it cannot (it ended or
// blocks) is free. Every interleaving with at most `max_preemptions` preemptions is run; most
// ordering bugs need only one or two. Memory is sequentially consistent in the model: an atomic
// operation's ordering argument is ignored, and a weak compare-exchange never fails spuriously.
//
// A violation prints the message and the interleaving that led to it, then aborts the process: a
// run that went wrong cannot be unwound through the code under test.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace korvo::interleave {

struct Scenario {
  std::vector<std::function<void()>> threads;
  // Runs between steps, while every thread is stopped.
  std::function<void()> invariant = [] {};
  // Runs after every thread has ended and been joined.
  std::function<void()> at_end = [] {};
};

struct Bounds {
  int max_preemptions = 2;
  // A run longer than this is reported as a livelock.
  std::size_t max_steps = 2000;
  // When set, the count of live heap blocks must be the same after a run (and its `at_end`) as
  // before its threads started: nothing the run allocated outlives it.
  std::function<std::int64_t()> live_allocations;
};

struct Stats {
  std::uint64_t runs = 0;
  std::size_t longest_run = 0;
};

// Calls `make` for a fresh scenario before each run.
Stats explore(const std::function<Scenario()>& make, const Bounds& bounds);

// A visible step: the explorer may switch threads here. Outside a run, does nothing.
void yield();
// A visible step that can run only once `ready()` holds (evaluated while every thread is stopped).
// Outside a run, `ready()` must hold already.
void block_until(const std::function<bool()>& ready);
// The calling thread's index in the scenario; 0 outside a run.
std::size_t thread_index() noexcept;
// The number of steps taken so far in the current run.
std::size_t step() noexcept;
[[noreturn]] void fail(std::string_view what);

}  // namespace korvo::interleave
