#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/when.hpp>
#include <memory>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "manual_executor.hpp"

namespace korvo {
namespace {

using testing::ManualExecutor;
using testing::Started;

// A lock the test holds exclusively, so that requests for it wait until the test lets go.
struct HeldLock {
  AsyncRwLock lock;
  AsyncRwLock::ExclusiveGuard guard;
  HeldLock() {
    EXPECT_TRUE(lock.try_lock());
    guard = AsyncRwLock::ExclusiveGuard(&lock);
  }
  // Whether nothing holds or waits for the lock once the test has let go.
  bool free_afterwards() {
    guard.unlock();
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  }
};

// What a race's operation is: a wait for one of the test's locks, counted when it is called.
auto waits_for(AsyncRwLock& lock, int& calls) {
  return [&lock, &calls](std::stop_token stop) {
    ++calls;
    return lock.lock_shared(std::move(stop));
  };
}

Task<int> fails_at_once() {
  throw std::runtime_error("boom");
  co_return 0;
}

Task<std::string> value_of(std::string text) {
  co_return text;
}

TEST(WhenAny, TheFirstToFinishWinsAndTheOthersAreWithdrawn) {
  ManualExecutor executor;
  HeldLock first;
  HeldLock second;
  HeldLock third;
  int calls = 0;
  Started race(executor, when_any(waits_for(first.lock, calls), waits_for(second.lock, calls),
                                  waits_for(third.lock, calls)));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(race.done());

  second.guard.unlock();  // grants the second request, posted to the executor
  executor.run_all();     // the winner runs, cancels the others; each loser runs to throw
  ASSERT_TRUE(race.done());
  EXPECT_EQ(race.result().index(), 1U);
  EXPECT_TRUE(first.free_afterwards());
  EXPECT_TRUE(third.free_afterwards());
  // The winner's guard went with the result.
  EXPECT_TRUE(second.free_afterwards());
}

TEST(WhenAny, ALoserGrantedBeforeItsStopReleasesItsGuard) {
  ManualExecutor executor;
  HeldLock first;
  HeldLock second;
  int calls = 0;
  Started race(executor, when_any(waits_for(first.lock, calls), waits_for(second.lock, calls)));
  // Both grants are posted before either runs: the first wins, the second's grant came before
  // the stop, so it completes holding the lock, which the race must give back.
  first.guard.unlock();
  second.guard.unlock();
  executor.run_all();
  ASSERT_TRUE(race.done());
  auto winner = race.result();
  EXPECT_EQ(winner.index(), 0U);
  EXPECT_TRUE(second.free_afterwards());
}

TEST(WhenAny, OperationsAfterOneThatFinishesAtOnceNeverStart) {
  ManualExecutor executor;
  AsyncRwLock free_lock;
  HeldLock held;
  int calls = 0;
  int later_calls = 0;
  Started race(executor, when_any(waits_for(free_lock, calls), waits_for(held.lock, later_calls)));
  ASSERT_TRUE(race.done());
  EXPECT_EQ(race.result().index(), 0U);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(later_calls, 0);
  EXPECT_TRUE(held.free_afterwards());
}

TEST(WhenAny, AWinnerThatThrowsIsRethrownAfterTheOthersSettle) {
  ManualExecutor executor;
  HeldLock held;
  int calls = 0;
  // The waiting operation starts first, so it is queued when the failure decides the race.
  Started race(executor, when_any(waits_for(held.lock, calls),
                                  [](const std::stop_token& /*stop*/) { return fails_at_once(); }));
  EXPECT_FALSE(race.done());  // the withdrawn request still has to run to throw
  executor.run_all();
  ASSERT_TRUE(race.done());
  EXPECT_THROW(race.result(), std::runtime_error);
  EXPECT_TRUE(held.free_afterwards());
}

TEST(WhenAny, TheCallersStopCancelsEveryOperation) {
  ManualExecutor executor;
  HeldLock first;
  HeldLock second;
  int calls = 0;
  std::stop_source caller;
  Started race(executor, when_any(caller.get_token(), waits_for(first.lock, calls),
                                  waits_for(second.lock, calls)));
  caller.request_stop();
  executor.run_all();
  ASSERT_TRUE(race.done());
  EXPECT_THROW(race.result(), OperationCancelled);
  EXPECT_TRUE(first.free_afterwards());
  EXPECT_TRUE(second.free_afterwards());

  // Requested before the race starts: nothing is called.
  Started late(executor, when_any(caller.get_token(), waits_for(first.lock, calls)));
  ASSERT_TRUE(late.done());
  EXPECT_THROW(late.result(), OperationCancelled);
  EXPECT_EQ(calls, 2);
}

TEST(WhenAny, AbandonedOnItsOwnExecutorWithdrawsEveryRequest) {
  ManualExecutor executor;
  HeldLock first;
  HeldLock second;
  int calls = 0;
  {
    Started race(executor, when_any(waits_for(first.lock, calls), waits_for(second.lock, calls)));
    EXPECT_FALSE(race.done());
  }
  EXPECT_TRUE(first.free_afterwards());
  EXPECT_TRUE(second.free_afterwards());
  EXPECT_EQ(executor.run_all(), 0U);
}

TEST(WhenAll, YieldsEveryValueInOrder) {
  ManualExecutor executor;
  HeldLock held;
  int calls = 0;
  // A captured string, owned by the callable: it must be destroyed exactly once.
  Started all(executor, when_all([text = std::string(64, 'x')](
                                     const std::stop_token& /*stop*/) { return value_of(text); },
                                 waits_for(held.lock, calls),
                                 [](const std::stop_token& /*stop*/) -> Task<void> { co_return; }));
  EXPECT_FALSE(all.done());
  held.guard.unlock();
  executor.run_all();
  ASSERT_TRUE(all.done());
  auto [text, guard, nothing] = all.result();
  EXPECT_EQ(text, std::string(64, 'x'));
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_EQ(nothing, std::monostate{});
}

TEST(WhenAll, TheFirstFailureCancelsTheOthersAndIsRethrown) {
  ManualExecutor executor;
  HeldLock first;
  HeldLock second;
  int calls = 0;
  Started all(executor, when_all(waits_for(first.lock, calls), waits_for(second.lock, calls),
                                 [](const std::stop_token& /*stop*/) { return fails_at_once(); }));
  executor.run_all();
  ASSERT_TRUE(all.done());
  EXPECT_THROW(all.result(), std::runtime_error);
  EXPECT_TRUE(first.free_afterwards());
  EXPECT_TRUE(second.free_afterwards());
}

TEST(WhenAll, TheCallersStopCancelsThem) {
  ManualExecutor executor;
  HeldLock held;
  AsyncRwLock free_lock;
  int calls = 0;
  std::stop_source caller;
  Started all(executor, when_all(caller.get_token(), waits_for(free_lock, calls),
                                 waits_for(held.lock, calls)));
  caller.request_stop();
  executor.run_all();
  ASSERT_TRUE(all.done());
  EXPECT_THROW(all.result(), OperationCancelled);
  EXPECT_TRUE(held.free_afterwards());
  ASSERT_TRUE(free_lock.try_lock());
  free_lock.unlock();
}

// Races on worker threads whose operations are released from other threads at random moments: each
// race ends exactly once, its losers settle, and every lock is free at the end.
TEST(WhenAny, RacesReleasedFromOtherThreadsSettleEveryLoser) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime.has_value());
  constexpr std::size_t kRaces = 2000;
  std::atomic<std::size_t> finished{0};
  std::vector<JoinHandle<>> handles;
  std::vector<std::unique_ptr<HeldLock>> locks;
  for (std::size_t i = 0; i < kRaces * 2; ++i) locks.push_back(std::make_unique<HeldLock>());
  for (std::size_t i = 0; i < kRaces; ++i) {
    handles.push_back((*runtime)->spawn(
        [](AsyncRwLock& a, AsyncRwLock& b, std::atomic<std::size_t>& done) -> Task<void> {
          int calls = 0;
          auto result = co_await when_any(waits_for(a, calls), waits_for(b, calls));
          (void)result;
          done.fetch_add(1);
        }(locks[2 * i]->lock, locks[2 * i + 1]->lock, finished)));
  }
  std::thread releaser([&] {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < kRaces; ++i) {
      // Either one of the pair, or both at nearly the same time.
      const auto pick = random() % 3;
      if (pick != 1) locks[2 * i]->guard.unlock();
      if (pick != 0) locks[2 * i + 1]->guard.unlock();
    }
  });
  releaser.join();
  (*runtime)->block_on(join_all(std::move(handles)));
  EXPECT_EQ(finished.load(), kRaces);
  for (auto& lock : locks) EXPECT_TRUE(lock->free_afterwards());
}

// Awaits `when_all` and `when_any` of two values under `depth` nested awaits.
Task<std::string> both_under(int depth) {
  if (depth > 0) co_return co_await both_under(depth - 1);
  auto [a, b] = co_await when_all([](const std::stop_token& /*stop*/) { return value_of("a"); },
                                  [](const std::stop_token& /*stop*/) { return value_of("b"); });
  auto first = co_await when_any([](const std::stop_token& /*stop*/) { return value_of("c"); },
                                 [](const std::stop_token& /*stop*/) { return value_of("d"); });
  co_return a + b + (first.index() == 0 ? std::get<0>(first) : "=" + std::get<1>(first));
}

// Around the depth past which an await queues its task instead of running it by a plain call, the
// operations' tasks are queued and run later, in order: each still yields its own value, and a
// race's winner (the first, or the second should the first be queued) comes with its own value.
TEST(WhenAll, OperationsNestedPastThePlainCallDepthYieldTheirValues) {
  ManualExecutor executor;
  for (int depth = 245; depth < 265; ++depth) {
    Started both(executor, both_under(depth));
    executor.run_all();
    ASSERT_TRUE(both.done()) << depth;
    const std::string result = both.result();
    EXPECT_TRUE(result == "abc" || result == "ab=d") << depth << ": " << result;
  }
}

}  // namespace
}  // namespace korvo
