// Every interleaving, within the stated bounds, of the pool's idle-worker protocol: searchers
// bounded in number, producers that wake a sleeper only when nobody searches, the last searcher
// to find work waking a successor, sleepers woken as searchers already counted, and workers that
// mark themselves asleep before their last look.
// The workers here run the pool's loop in miniature over a count of published tasks; a lost
// wake-up shows as a run in which every thread waits (the producer waits for its tasks to run).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <korvo/runtime/detail/idle_workers.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "interleave/explorer.hpp"
#include "interleave/model_sync.hpp"

namespace korvo::detail {
namespace {

struct ModelSync {
  template <class T>
  using Atomic = interleave::Atomic<T>;
  // The model is sequentially consistent already, and a wake does nothing that `wait` does not
  // see: neither needs to be a step of its own.
  static void fence() {}
  static void wait(Atomic<std::uint32_t>& word, std::uint32_t expected) {
    interleave::block_until([&word, expected] { return word.peek() != expected; });
  }
  static void wake(Atomic<std::uint32_t>& /*word*/) {}
};

// The pool's protocol, or one step of it done wrong.
enum class Variant { kAsThePoolDoes, kLastLookBeforeMarkingAsleep, kWokenWorkerBeginsAFreshSearch };

struct Pool {
  Pool(std::size_t workers, int task_count) : idle(workers), total(task_count) {}

  bool take() {
    int queued = tasks.load();
    while (queued > 0) {
      if (tasks.compare_exchange_weak(queued, queued - 1)) {
        ++ran;  // the test's own count: threads run one at a time
        return true;
      }
    }
    return false;
  }

  // Ends once every task has run: the harness's own condition, not a step of the protocol.
  void run_worker(std::size_t index, Variant variant) {
    bool woken_to_search = false;
    while (ran < total) {
      if (take()) {
        if (std::exchange(woken_to_search, false)) idle.end_search(true);
        continue;
      }
      // The faulty variant forgets that its waker counted it, and so its count is never ended.
      const bool counted = std::exchange(woken_to_search, false) &&
                           variant != Variant::kWokenWorkerBeginsAFreshSearch;
      if (counted || idle.begin_search()) {
        const bool found = take();
        idle.end_search(found);
        if (found) continue;
      }
      if (variant == Variant::kLastLookBeforeMarkingAsleep && tasks.load() > 0) continue;
      idle.prepare(index);
      if (variant != Variant::kLastLookBeforeMarkingAsleep && tasks.load() > 0) {
        woken_to_search = idle.cancel(index);
        continue;
      }
      // As the pool's shutdown is: published before the final wake-up, looked at after marking.
      if (stopping.load()) {
        if (idle.cancel(index)) idle.end_search(false);
        return;
      }
      woken_to_search = idle.sleep(index);
    }
  }

  // Waits for its tasks to run, then wakes whoever still sleeps so that every thread ends.
  void produce() {
    for (int i = 0; i < total; ++i) {
      tasks.fetch_add(1);
      idle.notify_one();
    }
    interleave::block_until([this] { return ran == total; });
    stopping.store(true);
    idle.notify_all();
  }

  BasicIdleWorkers<ModelSync> idle;
  interleave::Atomic<int> tasks{0};
  int ran = 0;
  const int total;
  interleave::Atomic<bool> stopping{false};
};

interleave::Stats explore_pool(std::size_t workers, int tasks, Variant variant) {
  std::shared_ptr<Pool> pool;
  return interleave::explore(
      [&] {
        pool = std::make_shared<Pool>(workers, tasks);
        interleave::Scenario scenario;
        for (std::size_t i = 0; i < workers; ++i) {
          scenario.threads.emplace_back([&pool, i, variant] { pool->run_worker(i, variant); });
        }
        scenario.threads.emplace_back([&pool] { pool->produce(); });
        return scenario;
      },
      {.max_preemptions = 2, .max_steps = 4000, .live_allocations = {}});
}

// One worker with two tasks, and two workers of which only one may search: every task published
// while workers search, give up and go to sleep is run. (Larger pools take minutes to explore.)
TEST(IdleWorkersInterleaving, NoTaskIsLeftWhileEveryWorkerSleeps) {
  for (const auto& [workers, tasks] : std::vector<std::pair<std::size_t, int>>{{1, 2}, {2, 1}}) {
    const interleave::Stats stats = explore_pool(workers, tasks, Variant::kAsThePoolDoes);
    EXPECT_GT(stats.runs, 100U) << workers << " workers";
  }
}

// A sleeper woken to search that ends its search at once, while another worker begins one: the
// waker counts the sleeper before the sleeper can end that search, or the count drops below zero
// for a while, reads as a crowd of searchers, and turns the other worker away. (The final
// notify_all only lets the sleeper end when the wake-up went elsewhere.)
TEST(IdleWorkersInterleaving, AWokenSearcherIsCountedBeforeItCanEndItsSearch) {
  std::shared_ptr<BasicIdleWorkers<ModelSync>> idle;
  const interleave::Stats stats = interleave::explore(
      [&] {
        idle = std::make_shared<BasicIdleWorkers<ModelSync>>(8);
        idle->prepare(0);
        interleave::Scenario scenario;
        scenario.threads.emplace_back([&idle] {
          idle->notify_one();
          idle->notify_all();
        });
        scenario.threads.emplace_back([&idle] {
          if (idle->sleep(0)) idle->end_search(false);
        });
        scenario.threads.emplace_back([&idle] {
          if (!idle->begin_search()) interleave::fail("turned away while nobody searched");
          idle->end_search(false);
        });
        return scenario;
      },
      {.max_preemptions = 2, .max_steps = 400, .live_allocations = {}});
  EXPECT_GT(stats.runs, 10U);
}

// The check can fail. A worker that takes its last look before it marks itself asleep misses a
// task published in between; a woken worker that begins a search of its own leaves the count its
// waker made for it, so producers go on seeing a searcher that is not there. Either way the
// explorer finds the run in which everyone waits.
TEST(IdleWorkersInterleavingDeathTest, AFaultyStepLosesAWakeUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(explore_pool(2, 1, Variant::kLastLookBeforeMarkingAsleep), "deadlock");
  EXPECT_DEATH(explore_pool(1, 2, Variant::kWokenWorkerBeginsAFreshSearch), "deadlock");
}

}  // namespace
}  // namespace korvo::detail
