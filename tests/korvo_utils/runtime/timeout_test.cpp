#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drive.hpp"
#include "manual_executor.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::drive;

class Timeout : public ::testing::Test {
 protected:
  std::unique_ptr<Runtime> runtime_ = *Runtime::build(2);
  AsyncRwLock lock_;
};

// How a deadline-bound wait for the lock ended.
enum class Ended { kGranted, kTimedOut, kCancelled };

Task<Ended> wait_for_lock(AsyncRwLock& lock, Clock::duration timeout, std::stop_token caller = {}) {
  try {
    auto guard = co_await with_timeout(
        timeout, [&lock](std::stop_token stop) { return lock.lock(std::move(stop)); },
        std::move(caller));
    co_return Ended::kGranted;
  } catch (const TimedOut&) {
    co_return Ended::kTimedOut;
  } catch (const OperationCancelled&) {
    co_return Ended::kCancelled;
  }
}

// A wait that cannot finish in time is cancelled, settled, and reported as a timeout, after its
// deadline and not long before; the lock is left to the next requester.
TEST_F(Timeout, FiresWhenTheOperationCannotFinishInTime) {
  ASSERT_TRUE(lock_.try_lock());
  auto top = [this]() -> Task<void> {
    const auto start = Clock::now();
    const Ended ended = co_await wait_for_lock(lock_, 30ms);
    EXPECT_EQ(ended, Ended::kTimedOut);
    EXPECT_GE(Clock::now() - start, 30ms);
  };
  drive(*runtime_, top());
  lock_.unlock();
  EXPECT_TRUE(lock_.try_lock());
  lock_.unlock();
}

TEST_F(Timeout, DoesNotFireWhenTheOperationFinishesFirst) {
  auto top = [this]() -> Task<void> {
    // At once, on a free lock.
    EXPECT_EQ(co_await wait_for_lock(lock_, 10s), Ended::kGranted);
    // After a wait, well within the deadline: a sleep that passes the token on.
    co_await with_timeout(10s,
                          [](std::stop_token stop) { return sleep_for(20ms, std::move(stop)); });
    // A value comes through, and the callable's owned capture is destroyed once. Named first:
    // g++ 12 destroys a lambda temporary with such a capture twice inside a `co_await`.
    auto owning = [owned = std::string(64, 'y')](
                      const std::stop_token& /*stop*/) -> Task<std::string> { co_return owned; };
    std::string text = co_await with_timeout(10s, std::move(owning));
    EXPECT_EQ(text, std::string(64, 'y'));
  };
  drive(*runtime_, top());
}

TEST_F(Timeout, AReachedDeadlineCallsTheOperationWithItsStopRequested) {
  auto top = [this]() -> Task<void> {
    bool stop_requested = false;
    auto probe = [&stop_requested](std::stop_token stop) -> Task<void> {
      stop_requested = stop.stop_requested();
      co_return;
    };
    co_await with_deadline(Clock::now() - 1s, probe);
    EXPECT_TRUE(stop_requested);
    // A cancellable operation gives up without waiting, even on a free lock.
    EXPECT_EQ(co_await wait_for_lock(lock_, 0s), Ended::kTimedOut);
  };
  drive(*runtime_, top());
}

TEST_F(Timeout, TheCallersStopIsACancellationNotATimeout) {
  ASSERT_TRUE(lock_.try_lock());
  std::stop_source caller;
  auto top = [&]() -> Task<void> {
    std::thread stopper([&] {
      std::this_thread::sleep_for(10ms);
      caller.request_stop();
    });
    const Ended ended = co_await wait_for_lock(lock_, 10s, caller.get_token());
    stopper.join();
    EXPECT_EQ(ended, Ended::kCancelled);
  };
  drive(*runtime_, top());
  lock_.unlock();
  EXPECT_TRUE(lock_.try_lock());
  lock_.unlock();
}

TEST(TimeoutOutsideARuntime, ThrowsLogicError) {
  auto expect_logic_error = []() -> Task<bool> {
    try {
      co_await with_timeout(1s,
                            [](std::stop_token stop) { return sleep_for(1ms, std::move(stop)); });
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  testing::ManualExecutor executor;
  testing::Started<bool> started(executor, expect_logic_error());
  ASSERT_TRUE(started.done());
  EXPECT_TRUE(started.result());
}

// Tasks on four workers contend for one lock under random short deadlines, so that expiries land
// in every state of a request: not yet queued, queued, granted but not resumed, holding. Each
// request ends exactly once, holders never overlap, and the lock is free at the end.
TEST_F(Timeout, RandomDeadlinesWhileContendedKeepTheLockSound) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime.has_value());
  constexpr std::size_t kTasks = 64;
  constexpr int kRounds = 200;
  std::atomic<int> holders{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> ended{0};
  std::vector<JoinHandle<>> handles;
  for (std::size_t t = 0; t < kTasks; ++t) {
    handles.push_back((*runtime)->spawn([](AsyncRwLock& lock, std::atomic<int>& holding,
                                           std::atomic<bool>& overlap, std::atomic<int>& settled,
                                           unsigned seed) -> Task<void> {
      std::minstd_rand random(seed);
      for (int round = 0; round < kRounds; ++round) {
        const auto timeout = std::chrono::microseconds(random() % 200);
        try {
          auto guard = co_await with_timeout(
              timeout, [&lock](std::stop_token stop) { return lock.lock(std::move(stop)); });
          if (holding.fetch_add(1) != 0) overlap = true;
          holding.fetch_sub(1);
        } catch (const TimedOut&) {
        }
        settled.fetch_add(1);
      }
    }(lock_, holders, overlapped, ended, static_cast<unsigned>(t + 1))));
  }
  auto join = [](std::vector<JoinHandle<>> all) -> Task<void> {
    co_await join_all(std::move(all));
  };
  drive(**runtime, join(std::move(handles)));
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(ended.load(), static_cast<int>(kTasks) * kRounds);
  EXPECT_TRUE(lock_.try_lock());
  lock_.unlock();
}

}  // namespace
}  // namespace korvo
