#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <korvo/runtime/block_on.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>
#include <korvo/runtime/detail/timer_service.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/timeout.hpp>
#include <korvo/runtime/when.hpp>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "drive.hpp"
#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::drive;

std::string thread_name() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

bool on_a_worker() {
  return thread_name().starts_with("korvo-worker-");
}

// Whether awaiting `sleep` threw OperationCancelled; any other exception escapes.
Task<bool> cancelled(Task<void> sleep) {
  try {
    co_await std::move(sleep);
  } catch (const OperationCancelled&) {
    co_return true;
  }
  co_return false;
}

class Sleep : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime_ = *Runtime::build(2);
};

// A sleep lasts at least its time and resumes where it was awaited: on a worker for a spawned
// task, on the driving thread under `block_on`; never on the I/O thread.
TEST_F(Sleep, ResumesAfterItsTimeOnTheExecutorItWasAwaitedOn) {
  struct Case {
    const char* name;
    bool spawned;
    bool until;
  };
  for (const Case& c :
       {Case{"for, spawned", true, false}, Case{"until, spawned", true, true},
        Case{"for, block_on", false, false}, Case{"until, block_on", false, true}}) {
    SCOPED_TRACE(c.name);
    bool on_home = false;
    Clock::duration slept{};
    auto sleeper = [&]() -> Task<void> {
      const auto driver = std::this_thread::get_id();
      const auto start = Clock::now();
      if (c.until) {
        co_await sleep_until(start + 20ms);
      } else {
        co_await sleep_for(20ms);
      }
      slept = Clock::now() - start;
      on_home = c.spawned ? on_a_worker() : std::this_thread::get_id() == driver;
    };
    auto top = [&]() -> Task<void> {
      if (!c.spawned) {
        co_await sleeper();
        co_return;
      }
      std::vector<JoinHandle<>> handles;
      handles.push_back(spawn(sleeper()));
      co_await join_all(std::move(handles));
    };
    drive(*runtime_, top());
    EXPECT_GE(slept, 20ms);
    EXPECT_TRUE(on_home);
  }
}

// Keeps the timer thread busy for its lifetime, in an expiry of its own.
class HeldTimerThread {
 public:
  explicit HeldTimerThread(detail::TimerService& timers) {
    entry_.deadline = Clock::now();
    entry_.fire = [](detail::TimerEntry& entry) noexcept {
      auto& held = static_cast<Entry&>(entry);
      held.held = true;
      while (!held.release.load()) std::this_thread::yield();
    };
    EXPECT_TRUE(timers.arm(entry_));
    EXPECT_TRUE(testing::wait_until([&] { return entry_.held.load(); }));
  }
  HeldTimerThread(const HeldTimerThread&) = delete;
  HeldTimerThread& operator=(const HeldTimerThread&) = delete;
  // Disarming waits for the expiry to end: it must not read the flags once they are gone.
  ~HeldTimerThread() {
    entry_.release = true;
    detail::TimerService::disarm(entry_);
  }

 private:
  struct Entry : detail::TimerEntry {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
  };
  Entry entry_;
};

// A deadline already reached completes without the timers: their thread is held up for the whole
// time, so a sleep that waited on them would never return.
TEST_F(Sleep, ReachedDeadlineCompletesWithoutTheTimers) {
  auto top = [&]() -> Task<void> {
    const HeldTimerThread held(detail::current_timers("the test"));
    co_await sleep_for(0s);
    co_await sleep_for(-1s);
    co_await sleep_for(Clock::duration::min());
    co_await sleep_until(Clock::now() - 1s);
    co_await sleep_until(Clock::time_point::min());
  };
  drive(*runtime_, top());
}

TEST(SleepOutsideARuntime, ThrowsLogicError) {
  auto expect_logic_error = []() -> Task<bool> {
    try {
      co_await sleep_for(1ms);
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  testing::ManualExecutor executor;
  testing::Started<bool> on_a_test_executor(executor, expect_logic_error());
  ASSERT_TRUE(on_a_test_executor.done());
  EXPECT_TRUE(on_a_test_executor.result());
  Scheduler bare_pool(1);
  EXPECT_TRUE(block_on(bare_pool, expect_logic_error()));
}

// A stop already requested wins, even over a deadline already reached.
TEST_F(Sleep, StopRequestedBeforeTheSleepCancelsIt) {
  std::stop_source stop;
  stop.request_stop();
  for (const Clock::duration duration : {Clock::duration(1h), Clock::duration::zero()}) {
    bool was_cancelled = false;
    auto top = [&]() -> Task<void> {
      was_cancelled = co_await cancelled(sleep_for(duration, stop.get_token()));
    };
    drive(*runtime_, top());
    EXPECT_TRUE(was_cancelled);
  }
}

// An hour's sleep that a stop from a plain thread ends: resumed on the driving thread.
TEST_F(Sleep, StopFromAnotherThreadResumesTheSleeperOnItsExecutor) {
  std::stop_source stop;
  std::atomic<bool> sleeping{false};
  bool was_cancelled = false;
  bool on_home = false;
  auto top = [&]() -> Task<void> {
    const auto driver = std::this_thread::get_id();
    sleeping = true;
    was_cancelled = co_await cancelled(sleep_for(1h, stop.get_token()));
    on_home = std::this_thread::get_id() == driver;
  };
  std::thread stopper([&] {
    while (!sleeping.load()) std::this_thread::yield();
    std::this_thread::sleep_for(10ms);  // most likely while the timer waits; either way it must end
    stop.request_stop();
  });
  drive(*runtime_, top());
  stopper.join();
  EXPECT_TRUE(was_cancelled);
  EXPECT_TRUE(on_home);
}

// A stop from the `block_on` task ends a spawned task's sleep, which resumes on a worker, not
// inline on the thread that requested the stop.
TEST_F(Sleep, StopFromAnotherTaskResumesTheSleeperOnAWorker) {
  std::stop_source stop;
  bool on_worker = false;
  std::vector<Outcome> outcomes;
  auto sleeper = [&]() -> Task<void> {
    try {
      co_await sleep_for(1h, stop.get_token());
    } catch (const OperationCancelled&) {
      on_worker = on_a_worker();
      throw;
    }
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(spawn(sleeper()));
    co_await sleep_for(10ms);
    stop.request_stop();
    outcomes = co_await join_all(std::move(handles));
  };
  drive(*runtime_, top());
  ASSERT_EQ(outcomes.size(), 1U);
  ASSERT_FALSE(outcomes[0].has_value());
  EXPECT_THROW(std::rethrow_exception(outcomes[0].error()), OperationCancelled);
  EXPECT_TRUE(on_worker);
}

// Stops that race with the expiry, from a plain thread and from a task, at moments spread around
// it: each sleep ends exactly once, either way, and never touches a frame that is gone (the
// sanitizers watch that).
TEST_F(Sleep, StopRacingWithTheExpirySettlesEachSleepOnce) {
  constexpr int kRounds = 2000;
  std::atomic<int> ended{0};
  auto sleeper = [&](int round, std::stop_token stop) -> Task<void> {
    try {
      co_await sleep_for(std::chrono::microseconds(round % 50), std::move(stop));
    } catch (const OperationCancelled&) {
    }
    ended.fetch_add(1);
  };
  auto spin = [](int round) {
    for (int i = 0; i < (round * 37) % 2000; ++i)
      std::atomic_signal_fence(std::memory_order_seq_cst);
  };
  auto stop_later = [&](int round, std::stop_source stop) -> Task<void> {
    spin(round);
    stop.request_stop();
    co_return;
  };
  auto top = [&]() -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      std::stop_source stop;
      std::vector<JoinHandle<>> handles;
      handles.push_back(spawn(sleeper(round, stop.get_token())));
      if (round % 2 == 0) {
        handles.push_back(spawn(stop_later(round, stop)));
        co_await join_all(std::move(handles));
      } else {
        std::thread stopper([&] {
          spin(round);
          stop.request_stop();
        });
        co_await join_all(std::move(handles));
        stopper.join();
      }
    }
  };
  drive(*runtime_, top());
  EXPECT_EQ(ended.load(), kRounds);
}

// A task cancelled in its sleep while it holds the lock releases it by unwinding, and the writer
// queued behind it gets it.
TEST_F(Sleep, CancelledSleepReleasesTheLockItsTaskHolds) {
  AsyncRwLock lock;
  std::stop_source stop;
  std::atomic<bool> holding{false};
  bool next_got_it = false;
  std::vector<Outcome> outcomes;
  auto holder = [&]() -> Task<void> {
    auto guard = co_await lock.lock();
    holding = true;
    co_await sleep_for(1h, stop.get_token());
  };
  auto next = [&]() -> Task<void> {
    auto guard = co_await lock.lock();
    next_got_it = true;
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(spawn(holder()));
    while (!holding.load()) co_await sleep_for(1ms);
    handles.push_back(spawn(next()));
    co_await sleep_for(10ms);  // most likely queued by now; either way it must get the lock
    stop.request_stop();
    outcomes = co_await join_all(std::move(handles));
  };
  drive(*runtime_, top());
  ASSERT_EQ(outcomes.size(), 2U);
  ASSERT_FALSE(outcomes[0].has_value());
  EXPECT_THROW(std::rethrow_exception(outcomes[0].error()), OperationCancelled);
  EXPECT_TRUE(outcomes[1].has_value());
  EXPECT_TRUE(next_got_it);
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// A task started by hand on the calling thread's executor, run to its first suspension; destroying
// it while it waits abandons it, between steps of that executor.
class StartedHere {
 public:
  explicit StartedHere(Task<void> task) : handle_(task.release()) { handle_.resume(); }
  StartedHere(const StartedHere&) = delete;
  StartedHere& operator=(const StartedHere&) = delete;
  ~StartedHere() { abandon(); }
  bool done() const { return !handle_ || handle_.done(); }
  void abandon() {
    if (handle_) detail::destroy_frame(std::exchange(handle_, {}));
  }

 private:
  Task<void>::Handle handle_;
};

// A sleep abandoned under `block_on`, plainly or as an arm of `when_any` beside a lock request that
// waits: while its timer is armed (the timer must not touch the frame when it fires later), and
// once it has fired and its wake-up waits in the driver's queue (the driver must not resume the
// frame). Under ASan each case fails where the wake-up lives in the frame.
TEST_F(Sleep, AbandoningASleepIsSoundWhetherItsTimerIsArmedOrHasFired) {
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  struct Case {
    const char* name;
    bool fired;
    std::function<Task<void>()> make;
  };
  auto plain = [](Clock::duration duration) { return [duration] { return sleep_for(duration); }; };
  auto raced = [&lock](Clock::duration duration) {
    return [&lock, duration]() -> Task<void> {
      co_await when_any([&](std::stop_token s) { return lock.lock_shared(std::move(s)); },
                        [&](std::stop_token s) { return sleep_for(duration, std::move(s)); });
    };
  };
  const std::vector<Case> cases = {
      {"plain, armed", false, plain(5ms)},
      {"plain, fired", true, plain(1ms)},
      {"when_any, armed", false, raced(30ms)},
      {"when_any, fired", true, raced(1ms)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto top = [&]() -> Task<void> {
      StartedHere sleeper(c.make());
      EXPECT_FALSE(sleeper.done());
      // Holding the driving thread lets the timer fire and post to it meanwhile.
      if (c.fired) std::this_thread::sleep_for(20ms);
      sleeper.abandon();
      // Past the armed timers' deadlines, so that they would have fired.
      co_await sleep_for(50ms);
    };
    drive(*runtime_, top());
  }
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// A stop requested after the runtime is gone, on a sleep it left pending, or a deadline around one,
// touches nothing of the runtime (ASan watches). The tasks' frames are the leak the scheduler's
// contract states.
TEST(SleepAfterShutdown, AStopAfterTheRuntimeIsGoneIsHarmless) {
  std::stop_source stop;
  std::atomic<int> waiting{0};
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    auto sleeper = [&]() -> Task<void> {
      waiting.fetch_add(1);
      co_await sleep_for(1h, stop.get_token());
    };
    auto deadline = [&]() -> Task<void> {
      waiting.fetch_add(1);
      co_await with_timeout(
          1h, [&](std::stop_token s) { return sleep_for(2h, std::move(s)); }, stop.get_token());
    };
    auto top = [&]() -> Task<void> {
      std::vector<Task<void>> tasks;
      {
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler stated_leak;
#endif
        tasks.push_back(sleeper());
        tasks.push_back(deadline());
      }
      for (Task<void>& task : tasks) auto detached = spawn(std::move(task));
      co_return;
    };
    (*runtime)->block_on(top());
    ASSERT_TRUE(testing::wait_until([&] { return waiting.load() == 2; }));
    std::this_thread::sleep_for(10ms);  // most likely armed by now; either way nothing may happen
  }
  stop.request_stop();
}

}  // namespace
}  // namespace korvo
