/*
 * Runs a scenario's real threads one at a time, handing control back and forth through semaphores.
 * The driving thread releases one model thread's `go` and sleeps on `stopped` until that thread
 * reaches its next visible step or ends. Each decision is recorded as a `Choice` in a list that
 * outlives the run; the next run replays that list up to its last entry, which has been moved to
 * another alternative. Because of the handoffs, the shared state needs no lock.
 */
#include "explorer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

namespace korvo::interleave {
namespace {

constexpr std::size_t kMaxThreads = 8;
// No thread has this index, so the first choice of a run finds no last thread and never counts as
// a preemption.
constexpr std::size_t kNobody = kMaxThreads;

struct ModelThread {
  std::binary_semaphore go{0};
  const std::function<bool()>* ready = nullptr;  // set while stopped in `block_until`
  bool ended = false;
};

// One scheduling point of a run. Plain data, kept in storage reserved before the first run, so
// that recording a run allocates nothing that outlives it.
struct Choice {
  std::array<std::size_t, kMaxThreads> runnable{};  // the thread that ran last, if runnable, first
  std::size_t count = 0;
  std::size_t taken = 0;  // index into `runnable`
  int preemptions = 0;    // spent before this choice
  bool last_runnable = false;

  // Leaves out `taken` and `preemptions`: a freshly built choice has both at 0, while the recorded
  // one may have advanced.
  bool operator==(const Choice& other) const {
    return count == other.count &&
           std::equal(runnable.begin(), runnable.begin() + static_cast<long>(count),
                      other.runnable.begin());
  }
};

struct Active {
  ModelThread* threads = nullptr;
  std::binary_semaphore stopped{0};
  std::vector<Choice>* choices = nullptr;
  std::size_t steps = 0;
};

Active* active = nullptr;
thread_local ModelThread* self = nullptr;
thread_local std::size_t self_index = 0;

// `ready` must be set before the release, since the driver reads it as soon as it wakes. The
// pointer stays valid because the caller is held here until picked.
void stop_here(const std::function<bool()>* ready) {
  self->ready = ready;
  active->stopped.release();
  self->go.acquire();
  self->ready = nullptr;
}

}  // namespace

void yield() {
  // `self` is null on the driving thread, so invariants, `ready` conditions and `at_end` can use
  // the model types without stopping.
  if (self != nullptr) stop_here(nullptr);
}

void block_until(const std::function<bool()>& ready) {
  if (self != nullptr) {
    stop_here(&ready);
  } else if (!ready()) {
    fail("a step outside any run would block");
  }
}

std::size_t thread_index() noexcept {
  return self_index;
}

std::size_t step() noexcept {
  return active != nullptr ? active->steps : 0;
}

void fail(std::string_view what) {
  std::string trace;
  if (active != nullptr) {
    // During a replay the list also holds choices this run has not reached, so the trace ends at
    // `steps`.
    for (std::size_t i = 0; i < active->steps && i < active->choices->size(); ++i) {
      const Choice& choice = (*active->choices)[i];
      trace += std::to_string(choice.runnable[choice.taken]);
      trace += ' ';
    }
  }
  std::fprintf(stderr, "interleaving check failed: %.*s\nthreads in step order: %s\n",
               static_cast<int>(what.size()), what.data(), trace.c_str());
  std::fflush(stderr);
  std::abort();
}

Stats explore(const std::function<Scenario()>& make, const Bounds& bounds) {
  Stats stats;
  std::vector<Choice> choices;
  choices.reserve(bounds.max_steps);
  for (;;) {
    Scenario scenario = make();
    const std::size_t count = scenario.threads.size();
    if (count == 0 || count > kMaxThreads) fail("a scenario needs 1 to 8 threads");
    auto threads = std::make_unique<ModelThread[]>(count);
    std::vector<std::thread> running;
    running.reserve(count);
    Active run;
    run.threads = threads.get();
    run.choices = &choices;
    active = &run;
    // Counted after the scenario and both thread containers are allocated, so they belong to the
    // baseline.
    const std::int64_t live_before = bounds.live_allocations ? bounds.live_allocations() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      running.emplace_back([&, i] {
        self = &threads[i];
        self_index = i;
        self->go.acquire();
        scenario.threads[i]();
        self->ended = true;
        active->stopped.release();
      });
    }

    std::size_t last = kNobody;
    int preemptions = 0;
    for (;;) {
      Choice now;
      bool any_left = false;
      for (std::size_t i = 0; i < count; ++i) {
        const ModelThread& thread = threads[i];
        any_left = any_left || !thread.ended;
        if (!thread.ended && (thread.ready == nullptr || (*thread.ready)())) {
          now.runnable[now.count++] = i;
        }
      }
      if (!any_left) break;
      if (now.count == 0) fail("deadlock: no thread can go on (a lost wake-up?)");
      if (run.steps == bounds.max_steps) fail("the run exceeds its step bound (a livelock?)");
      const auto last_at = std::find(now.runnable.begin(),
                                     now.runnable.begin() + static_cast<long>(now.count), last);
      now.last_runnable = last_at != now.runnable.begin() + static_cast<long>(now.count);
      // Moves the last thread to the front and keeps the others in order: {0, 1, 2} with last 2
      // becomes {2, 0, 1}. Index 0, the default, thus continues the last thread at no cost.
      if (now.last_runnable) std::rotate(now.runnable.begin(), last_at, last_at + 1);
      if (run.steps < choices.size()) {
        if (!(choices[run.steps] == now)) fail("the scenario does not replay deterministically");
      } else {
        now.preemptions = preemptions;
        choices.push_back(now);
      }
      const Choice& choice = choices[run.steps];
      const std::size_t next = choice.runnable[choice.taken];
      if (choice.last_runnable && next != last) ++preemptions;
      last = next;
      // Advanced before the handoff, so `step` and a failure trace include the step being run.
      ++run.steps;
      threads[next].go.release();
      run.stopped.acquire();
      scenario.invariant();
    }
    for (std::thread& thread : running) thread.join();
    scenario.at_end();
    if (bounds.live_allocations && bounds.live_allocations() != live_before) {
      fail("memory allocated during the run outlives it");
    }
    ++stats.runs;
    stats.longest_run = std::max(stats.longest_run, run.steps);
    active = nullptr;

    // The next run takes the next choice at the deepest point that has one within the bound.
    while (!choices.empty()) {
      Choice& choice = choices.back();
      std::size_t next = choice.taken + 1;
      // Every alternative to the last thread is a preemption if it could have gone on.
      const int cost = choice.last_runnable ? 1 : 0;
      // With a bound of 2 and 2 already spent, alternatives are tried only where the last thread
      // could not go on (2 + 0), not where it could (2 + 1).
      if (next < choice.count && choice.preemptions + cost <= bounds.max_preemptions) {
        choice.taken = next;
        break;
      }
      choices.pop_back();
    }
    if (choices.empty()) return stats;
  }
}

}  // namespace korvo::interleave
