#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/yield.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "drive.hpp"
#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using testing::ManualExecutor;
using testing::Started;

Task<void> yield_three_times(char name, std::string& trace) {
  for (int i = 0; i < 3; ++i) {
    trace += name;
    co_await yield_now();
  }
  trace += name;
}

// Each yield suspends and queues the task behind what its executor already holds, so two yielding
// tasks take turns; neither runs on inside the await.
TEST(YieldNow, TakesTurnsWithWhatItsExecutorHolds) {
  ManualExecutor executor;
  std::string trace;
  Started<void> a(executor, yield_three_times('a', trace));
  EXPECT_FALSE(a.done());
  EXPECT_EQ(executor.pending(), 1U);
  Started<void> b(executor, yield_three_times('b', trace));
  EXPECT_EQ(trace, "ab");
  executor.run_all();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_EQ(trace, "abababab");
}

TEST(YieldNow, ThrowsOutsideAnyExecutor) {
  EXPECT_THROW(yield_now().await_suspend(std::noop_coroutine()), std::logic_error);
}

// Under `block_on` the top task yields on the driving thread and comes back to it.
TEST(YieldNow, ResumesUnderBlockOn) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  int yields = 0;
  auto top = [&]() -> Task<void> {
    for (; yields < 3; ++yields) co_await yield_now();
  };
  testing::drive(**runtime, top());
  EXPECT_EQ(yields, 3);
}

// On a worker a yield is a fair turn: many yielders queued on one worker go round in turn, so the
// first of them ends only once the others have made nearly all their yields. A yield into the
// worker's run-next slot would run the first one's yields back to back and end it before any other
// had started: it takes 32 steps in a row from that slot before the queue gets a turn.
TEST(YieldNow, YieldersOnAWorkerGoRoundInTurn) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kYielders = 64;
  constexpr int kYieldsEach = 16;
  std::atomic<int> yields{0};
  std::atomic<int> yields_at_first_end{-1};
  auto yielder = [&]() -> Task<void> {
    for (int i = 0; i < kYieldsEach; ++i) {
      co_await yield_now();
      yields.fetch_add(1, std::memory_order_relaxed);
    }
    int none = -1;
    yields_at_first_end.compare_exchange_strong(none, yields.load(std::memory_order_relaxed));
  };
  // Spawned from the one worker, into its own queue, all before any of them starts.
  auto parent = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kYielders; ++i) handles.push_back(spawn(yielder()));
    co_await join_all(std::move(handles));
  };
  auto top = [&]() -> Task<void> { co_await spawn(parent()); };
  testing::drive(**runtime, top());
  EXPECT_EQ(yields.load(), kYielders * kYieldsEach);
  // Round by round, the first yielder ends in the last round: after all but the others' last yield.
  EXPECT_GE(yields_at_first_end.load(), kYielders * (kYieldsEach - 1));
}

// Fresh work waiting in the driving thread's queue goes ahead of a yielder whose worker holds
// nothing else: it starts at the yielder's next yield, not at the worker's next fair turn (up to 61
// steps away).
TEST(YieldNow, FreshWorkFromTheDrivingThreadGoesFirst) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<int> yields{0};
  std::atomic<int> yields_at_start{-1};
  std::atomic<bool> stop{false};
  auto yielder = [&]() -> Task<void> {
    while (yields_at_start.load() < 0 && !stop.load()) {
      co_await yield_now();
      yields.fetch_add(1);
    }
  };
  auto fresh = [&]() -> Task<void> {
    yields_at_start = yields.load();
    co_return;
  };
  int yields_at_spawn = 0;
  auto top = [&]() -> Task<void> {
    JoinHandle<> looping = spawn(yielder());
    const bool looped = testing::wait_until([&] { return yields.load() > 100; });
    JoinHandle<> late = spawn(fresh());
    yields_at_spawn = yields.load();
    testing::wait_until([&] { return yields_at_start.load() >= 0; });
    stop = true;
    co_await late;
    co_await looping;
    EXPECT_TRUE(looped);
  };
  testing::drive(**runtime, top());
  ASSERT_GE(yields_at_start.load(), 0);
  // Read once the task is queued: the yield under way then, or the next one, lets it run.
  EXPECT_LE(yields_at_start.load() - yields_at_spawn, 2);
}

}  // namespace
}  // namespace korvo
