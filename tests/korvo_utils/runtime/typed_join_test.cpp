#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

// A value with a destructor that counts: what was made and not destroyed is `live`.
struct Tracked {
  static inline std::atomic<int> made{0};
  static inline std::atomic<int> live{0};

  explicit Tracked(int initial) : value(initial) {
    made.fetch_add(1);
    live.fetch_add(1);
  }
  Tracked(Tracked&& other) noexcept : value(other.value) { live.fetch_add(1); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { live.fetch_sub(1); }

  int value;
};

class TypedJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::made = 0;
    Tracked::live = 0;
  }
  void TearDown() override { EXPECT_EQ(Tracked::live.load(), 0) << "values left behind"; }
};

// Aborts the binary when the test it guards has not ended within the watchdog's time: a join that
// is never resumed hangs in `block_on`, where nothing else can fail it.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock lock(mutex_);
          if (!ended_cv_.wait_for(lock, 3 * testing::kWatchdog, [this] { return ended_; })) {
            std::fputs("a join was never resumed\n", stderr);
            std::abort();
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    ended_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

Task<Tracked> tracked(int value) {
  co_return Tracked(value);
}

// Holds its worker until `go`, then returns `value`.
Task<int> held(const std::atomic<bool>& go, int value) {
  EXPECT_TRUE(testing::wait_until([&] { return go.load(); }));
  co_return value;
}

Task<Tracked> held_tracked(const std::atomic<bool>& go, int value) {
  EXPECT_TRUE(testing::wait_until([&] { return go.load(); }));
  co_return Tracked(value);
}

Task<int> failing() {
  throw std::runtime_error("no value");
  co_return 0;
}

Task<void> failing_void() {
  throw std::runtime_error("no end");
  co_return;
}

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  }
}

// One handle awaited on its own, through `korvo::spawn` from the driven task: the value of a task
// that ended before the join and of one that ends during it, a failure rethrown from a typed and
// from a void task, and the handle empty afterwards.
TEST_F(TypedJoin, AHandleAwaitedAloneYieldsTheValueOrRethrows) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> go{false};
  std::thread releaser;
  std::vector<std::string> failures;
  auto top = [&]() -> Task<int> {
    JoinHandle<Tracked> ended = spawn(tracked(1));
    EXPECT_TRUE(testing::wait_until([&] { return ended.is_finished(); }));
    EXPECT_EQ(Tracked::live.load(), 1) << "the value waits in the cell, the frame's copy is gone";
    const Tracked first = co_await ended;
    EXPECT_FALSE(ended.valid());

    JoinHandle<int> ending = spawn(held(go, 2));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      go = true;
    });
    const int second = co_await ending;

    JoinHandle<int> failed = spawn(failing());
    try {
      co_await failed;
    } catch (const std::runtime_error& error) {
      failures.emplace_back(error.what());
    }
    JoinHandle<> failed_void = spawn(failing_void());
    try {
      co_await failed_void;
    } catch (const std::runtime_error& error) {
      failures.emplace_back(error.what());
    }
    EXPECT_FALSE(failed.valid() || failed_void.valid());
    co_return first.value * 10 + second;
  };
  ::testing::internal::CaptureStderr();
  const int joined = (*runtime)->block_on(top());
  ::testing::internal::GetCapturedStderr();
  releaser.join();
  EXPECT_EQ(joined, 12);
  EXPECT_EQ(failures, (std::vector<std::string>{"no value", "no end"}));
}

// Move-only values through `join_all`, some tasks failing: each outcome in list order, values
// neither lost nor duplicated, and all of them freed with the outcomes.
TEST_F(TypedJoin, JoinAllYieldsEachValueOrFailure) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kTasks = 5000;
  constexpr int kEvery = 7;
  auto task = [](int index) -> Task<std::unique_ptr<Tracked>> {
    if (index % kEvery == 3) throw Failure("task " + std::to_string(index) + " failed");
    co_return std::make_unique<Tracked>(index);
  };
  auto top =
      [&]() -> Task<std::vector<std::expected<std::unique_ptr<Tracked>, std::exception_ptr>>> {
    std::vector<JoinHandle<std::unique_ptr<Tracked>>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(task(i)));
    co_return co_await join_all(std::move(handles));
  };
  ::testing::internal::CaptureStderr();
  auto outcomes = (*runtime)->block_on(top());
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTasks));
  int values = 0;
  for (int i = 0; i < kTasks; ++i) {
    const auto& outcome = outcomes[static_cast<std::size_t>(i)];
    if (i % kEvery == 3) {
      ASSERT_FALSE(outcome.has_value()) << i;
      EXPECT_EQ(message_of(outcome.error()), "task " + std::to_string(i) + " failed");
    } else {
      ASSERT_TRUE(outcome.has_value() && *outcome) << i;
      EXPECT_EQ((*outcome)->value, i);
      ++values;
    }
  }
  EXPECT_EQ(Tracked::live.load(), values);
  outcomes.clear();
}

// A value that can be moved but not assigned (`Tracked`, like a type with a const member) joins
// through `join_all` as it does alone, from a task that ended before the join and from one that
// ends during it.
TEST_F(TypedJoin, JoinAllTakesValuesThatCannotBeAssigned) {
  static_assert(!std::is_move_assignable_v<Tracked>);
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> go{false};
  std::thread releaser;
  auto top = [&]() -> Task<std::vector<int>> {
    std::vector<JoinHandle<Tracked>> handles;
    handles.push_back(spawn(tracked(1)));
    EXPECT_TRUE(testing::wait_until([&] { return handles.front().is_finished(); }));
    handles.push_back(spawn(held_tracked(go, 2)));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      go = true;
    });
    std::vector<int> values;
    for (const auto& outcome : co_await join_all(std::move(handles))) {
      values.push_back(outcome.has_value() ? outcome->value : -1);
    }
    co_return values;
  };
  const std::vector<int> values = (*runtime)->block_on(top());
  releaser.join();
  EXPECT_EQ(values, (std::vector<int>{1, 2}));
}

// A dropped handle detaches its task: the value goes with the cell whether the task ends after the
// drop (the ending worker frees it) or before (the drop frees it).
TEST_F(TypedJoin, ADroppedHandleFreesTheValue) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> go{false};
  (*runtime)->spawn(held_tracked(go, 1));
  go = true;
  EXPECT_TRUE(testing::wait_until([] { return Tracked::made == 1 && Tracked::live == 0; }))
      << Tracked::live << " values live after the task ended";

  JoinHandle<Tracked> ended = (*runtime)->spawn(tracked(2));
  ASSERT_TRUE(testing::wait_until([&] { return ended.is_finished(); }));
  EXPECT_EQ(Tracked::live.load(), 1);
  ended = JoinHandle<Tracked>();
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Typed tasks that shutdown finds unstarted end with `TaskCancelled`: a kept handle yields it, and
// a dropped one's cell is freed (the leak sanitizer checks) with no value ever made. The one worker
// is held until the runtime is being destroyed; should the worker still get to the queued tasks
// before the stop, the round is tried again with a longer wait.
TEST_F(TypedJoin, ShutdownCancelsUnstartedTypedTasks) {
  bool cancelled = false;
  for (auto wait = std::chrono::milliseconds(5); !cancelled && wait < testing::kWatchdog;
       wait *= 2) {
    Tracked::made = 0;
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime.has_value());
    std::atomic<bool> go{false};
    JoinHandle<int> holder = (*runtime)->spawn(held(go, 0));
    JoinHandle<Tracked> kept = (*runtime)->spawn(tracked(1));
    (*runtime)->spawn(tracked(2));
    std::thread destroyer([&] { runtime->reset(); });
    std::this_thread::sleep_for(wait);
    go = true;
    destroyer.join();
    ASSERT_TRUE(kept.is_finished());
    testing::ManualExecutor executor;
    auto join = [](JoinHandle<Tracked>& handle) -> Task<std::string> {
      try {
        co_return std::to_string((co_await handle).value);
      } catch (const TaskCancelled& error) {
        co_return error.what();
      }
    };
    testing::Started<std::string> joined(executor, join(kept));
    ASSERT_TRUE(joined.done());
    const std::string outcome = joined.result();
    cancelled = outcome != "1";
    if (cancelled) {
      EXPECT_EQ(outcome, TaskCancelled().what());
      EXPECT_EQ(Tracked::made.load(), 0);
    }
  }
  EXPECT_TRUE(cancelled) << "the worker always got to the queued tasks before the stop";
}

// Joins a handle with `stop`, and once more without when that join was cancelled.
Task<int> join_twice(JoinHandle<int>& handle, std::stop_token stop, bool& cancelled) {
  try {
    co_return co_await handle.join(std::move(stop));
  } catch (const OperationCancelled&) {
    cancelled = true;
  }
  co_return co_await handle;
}

// The joiner runs on a manual executor, so each resumption shows as one posted step; the task runs
// on the pool, held until released. In every order, the joiner is resumed once, through its
// executor, never inline in `request_stop` or in the task's end; a cancelled join leaves the
// handle to be joined again, and the task runs on to give its value.
TEST_F(TypedJoin, ACancelledJoinLeavesTheHandleToJoinAgain) {
  enum class Order { kStopBeforeTheJoin, kStopWhileWaiting, kEndWhileWaitingThenStop };
  for (const Order order :
       {Order::kStopBeforeTheJoin, Order::kStopWhileWaiting, Order::kEndWhileWaitingThenStop}) {
    SCOPED_TRACE(static_cast<int>(order));
    auto runtime = Runtime::build(1);
    ASSERT_TRUE(runtime.has_value());
    std::atomic<bool> go{false};
    JoinHandle<int> handle = (*runtime)->spawn(held(go, 5));
    std::stop_source source;
    auto stop_elsewhere = [&] { std::thread([&] { source.request_stop(); }).join(); };
    testing::ManualExecutor executor;
    bool cancelled = false;

    if (order == Order::kStopBeforeTheJoin) stop_elsewhere();
    testing::Started<int> joiner(executor, join_twice(handle, source.get_token(), cancelled));
    ASSERT_FALSE(joiner.done());
    EXPECT_EQ(executor.pending(), 0U);
    if (order == Order::kStopWhileWaiting) {
      stop_elsewhere();
      EXPECT_FALSE(cancelled) << "resumed inline in request_stop";
      ASSERT_EQ(executor.pending(), 1U);
      executor.run_one();
      EXPECT_FALSE(joiner.done()) << "the second join waits for the task";
    }
    EXPECT_EQ(cancelled, order != Order::kEndWhileWaitingThenStop);
    EXPECT_TRUE(handle.valid());

    go = true;
    ASSERT_TRUE(testing::wait_until([&] { return executor.pending() == 1; }));
    if (order == Order::kEndWhileWaitingThenStop) stop_elsewhere();
    EXPECT_FALSE(joiner.done());
    executor.run_one();
    ASSERT_TRUE(joiner.done());
    EXPECT_EQ(joiner.result(), 5);
    EXPECT_FALSE(handle.valid());
    EXPECT_EQ(executor.pending(), 0U) << "the joiner was posted twice";
  }
}

// The two sides of one round of the race below, which both start when the joiner is about to
// join. The task waits a little longer in each round of a cycle, so that the two land in either
// order.
Task<void> stop_round(const std::atomic<int>& round, int index, std::stop_source source) {
  EXPECT_TRUE(testing::wait_until([&] { return round.load() == index; }));
  source.request_stop();
  co_return;
}
Task<Tracked> end_round(const std::atomic<int>& round, int index) {
  EXPECT_TRUE(testing::wait_until([&] { return round.load() == index; }));
  for (int spin = 0; spin < index % 64 * 32; ++spin) (void)round.load();
  co_return Tracked(index);
}

// The task's end on one worker and the stop from a task on the other race for the join, many
// times over: whichever wins, the join settles once (a second resumption of the joiner would run
// a finished coroutine, which the sanitizers catch) with the task's value or with
// `OperationCancelled`, after which the handle still yields the value.
TEST_F(TypedJoin, AStopRacingTheTasksEndSettlesTheJoinOnce) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kRounds = 3000;
  Watchdog watchdog;
  std::atomic<int> round{-1};
  auto top = [&]() -> Task<std::pair<int, int>> {
    int cancelled = 0;
    int wrong = 0;
    for (int i = 0; i < kRounds; ++i) {
      std::stop_source source;
      // Whichever is spawned first mostly starts first: they take turns.
      JoinHandle<> stopper;
      JoinHandle<Tracked> handle;
      if (i % 2 == 0) stopper = spawn(stop_round(round, i, source));
      handle = spawn(end_round(round, i));
      if (i % 2 != 0) stopper = spawn(stop_round(round, i, source));
      bool was_cancelled = false;
      int value = -1;
      round = i;
      try {
        value = (co_await handle.join(source.get_token())).value;
      } catch (const OperationCancelled&) {
        was_cancelled = true;
      }
      if (was_cancelled) {
        ++cancelled;
        value = (co_await handle).value;
      }
      if (value != i) ++wrong;
      co_await stopper;
    }
    co_return std::pair{cancelled, wrong};
  };
  const auto [cancelled, wrong] = (*runtime)->block_on(top());
  EXPECT_EQ(wrong, 0);
  std::printf("%d of %d joins cancelled\n", cancelled, kRounds);
}

}  // namespace
}  // namespace korvo
