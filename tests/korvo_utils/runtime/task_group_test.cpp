#include <korvo/runtime/task_group.hpp>
// The header first: it stands alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "drive.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::drive;

class Group : public ::testing::Test {
 protected:
  // Failures are the group's to count here; reporting them is checked on its own.
  std::unique_ptr<Runtime> runtime_ = *Runtime::build(4, TaskFailureReports::kNone);
};

// Sleeps until the group's stop, then ends as a stopped member usually does.
Task<void> serve_until_stopped(std::atomic<int>& ended, std::stop_token stop) {
  try {
    co_await sleep_for(1h, std::move(stop));
  } catch (const OperationCancelled&) {
    ++ended;
    throw;
  }
}

// The members get the group's token, and its stop ends them; the join waits for every one, a
// member that ends by throwing `OperationCancelled` after the stop is no failure, and a group with
// no member left is joined at once.
TEST_F(Group, StopEndsTheMembersAndTheJoinWaitsForAll) {
  auto top = []() -> Task<void> {
    TaskGroup group;
    co_await group.join();  // empty
    std::atomic<int> ended{0};
    for (int member = 0; member < 8; ++member) {
      group.spawn(
          [&ended](std::stop_token stop) { return serve_until_stopped(ended, std::move(stop)); });
    }
    group.spawn(serve_until_stopped(ended, group.get_token()));
    co_await sleep_for(10ms);
    EXPECT_EQ(group.size(), 9U);
    EXPECT_EQ(ended.load(), 0);
    group.request_stop();
    co_await group.join();
    EXPECT_EQ(ended.load(), 9);
    EXPECT_EQ(group.size(), 0U);
    EXPECT_EQ(group.failure_count(), 0U);
    // Spawned after the stop: its token is already requested.
    group.spawn(
        [&ended](std::stop_token stop) { return serve_until_stopped(ended, std::move(stop)); });
    co_await group.join();
    EXPECT_EQ(ended.load(), 10);
  };
  drive(*runtime_, top());
}

// Members are forgotten as they end, and a lambda coroutine's captures live until its body ends
// and are gone when the join completes.
TEST_F(Group, EndedMembersLeaveNothingBehind) {
  auto top = []() -> Task<void> {
    TaskGroup group;
    auto shared = std::make_shared<std::atomic<int>>(0);
    constexpr int kMembers = 5000;
    for (int member = 0; member < kMembers; ++member) {
      group.spawn([shared](std::stop_token /*stop*/) -> Task<void> {
        co_await sleep_for(1ms);
        ++*shared;  // a freed capture here is a use after free for ASan
      });
    }
    co_await group.join();
    EXPECT_EQ(group.size(), 0U);
    EXPECT_EQ(shared->load(), kMembers);
    EXPECT_EQ(shared.use_count(), 1);
  };
  drive(*runtime_, top());
}

// Sets its flag as it is destroyed, after a pause: a join that completed before it would see the
// flag unset.
class SlowRelease {
 public:
  explicit SlowRelease(std::atomic<bool>& released) noexcept : released_(&released) {}
  SlowRelease(SlowRelease&& other) noexcept : released_(std::exchange(other.released_, nullptr)) {}
  SlowRelease(const SlowRelease&) = delete;
  SlowRelease& operator=(const SlowRelease&) = delete;
  SlowRelease& operator=(SlowRelease&&) = delete;
  ~SlowRelease() {
    if (released_ == nullptr) return;
    std::this_thread::sleep_for(20ms);
    *released_ = true;
  }

 private:
  std::atomic<bool>* released_;
};

TEST_F(Group, JoinCompletesOnlyOnceTheMembersCallableIsGone) {
  auto top = []() -> Task<void> {
    TaskGroup group;
    std::atomic<bool> released{false};
    group.spawn(
        [guard = SlowRelease(released)](std::stop_token /*stop*/) -> Task<void> { co_return; });
    co_await group.join();
    EXPECT_TRUE(released.load());
  };
  drive(*runtime_, top());
}

TEST_F(Group, FailuresAreCountedAndTheFirstIsKept) {
  auto top = []() -> Task<void> {
    TaskGroup group;
    group.spawn([](std::stop_token /*stop*/) -> Task<void> {
      throw std::runtime_error("first");
      co_return;
    });
    co_await group.join();
    // Not stopped yet: a cancellation is a failure like any other.
    group.spawn([](std::stop_token /*stop*/) -> Task<void> {
      co_await sleep_for(5ms);
      throw OperationCancelled();
    });
    co_await group.join();
    std::atomic<int> ended{0};
    group.spawn(
        [&ended](std::stop_token stop) { return serve_until_stopped(ended, std::move(stop)); });
    group.request_stop();
    co_await group.join();
    EXPECT_EQ(group.failure_count(), 2U);
    try {
      std::rethrow_exception(group.first_failure());
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "first");
    }
  };
  drive(*runtime_, top());
}

TEST(GroupReports, EachFailureOnStandardError) {
  auto runtime = *Runtime::build(1);
  ::testing::internal::CaptureStderr();
  auto top = []() -> Task<void> {
    TaskGroup group;
    group.spawn([](std::stop_token /*stop*/) -> Task<void> {
      throw Failure("member broke");
      co_return;
    });
    co_await group.join();
  };
  drive(*runtime, top());
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("member broke"), std::string::npos) << reported;
}

// How a join whose own stop may come ended.
Task<bool> join_or_cancel(TaskGroup& group, std::stop_token stop) {
  try {
    co_await group.join(std::move(stop));
  } catch (const OperationCancelled&) {
    co_return false;
  }
  co_return true;
}

Task<void> request_stop(std::stop_source& stop) {
  stop.request_stop();
  co_return;
}

// The caller's stop gives up the join, before or while it waits, and leaves the members running;
// a deadline does the same through `with_timeout`.
TEST_F(Group, CallersStopGivesUpTheJoinAndLeavesTheMembersRunning) {
  auto top = []() -> Task<void> {
    TaskGroup group;
    std::atomic<int> ended{0};
    group.spawn(
        [&ended](std::stop_token stop) { return serve_until_stopped(ended, std::move(stop)); });
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(co_await join_or_cancel(group, stopped.get_token()));
    {
      TaskGroup empty;
      EXPECT_FALSE(co_await join_or_cancel(empty, stopped.get_token()));
    }
    std::stop_source stop;
    JoinHandle<bool> joining = spawn(join_or_cancel(group, stop.get_token()));
    co_await sleep_for(10ms);
    EXPECT_FALSE(joining.is_finished());
    stop.request_stop();
    EXPECT_FALSE(co_await joining);
    auto join = [&group](std::stop_token deadline) { return group.join(std::move(deadline)); };
    EXPECT_THROW(co_await with_timeout(10ms, join), TimedOut);
    EXPECT_EQ(group.size(), 1U);
    EXPECT_EQ(ended.load(), 0);
    group.request_stop();
    EXPECT_TRUE(co_await join_or_cancel(group, {}));
    EXPECT_EQ(ended.load(), 1);
  };
  drive(*runtime_, top());
}

// The last member's end and the join's stop, racing: exactly one settles each join, and a join
// that the stop settled leaves the group to be joined again.
TEST_F(Group, StopRacingTheLastEndSettlesTheJoinOnce) {
  auto top = []() -> Task<void> {
    for (int round = 0; round < 500; ++round) {
      TaskGroup group;
      group.spawn([](std::stop_token /*stop*/) -> Task<void> { co_return; });
      std::stop_source stop;
      JoinHandle<> stopping = spawn(request_stop(stop));
      const bool joined = co_await join_or_cancel(group, stop.get_token());
      if (!joined) co_await group.join();
      EXPECT_EQ(group.size(), 0U);
      co_await stopping;
    }
  };
  drive(*runtime_, top());
}

// A group destroyed with members running requests their stop; they end on their own, holding the
// group's state until then.
TEST_F(Group, DestroyingTheGroupStopsItsMembers) {
  std::atomic<int> ended{0};
  auto top = [&ended]() -> Task<void> {
    TaskGroup group;
    for (int member = 0; member < 4; ++member) {
      group.spawn(
          [&ended](std::stop_token stop) { return serve_until_stopped(ended, std::move(stop)); });
    }
    co_await sleep_for(5ms);
  };
  drive(*runtime_, top());
  EXPECT_TRUE(testing::wait_until([&] { return ended.load() == 4; }));
}

}  // namespace
}  // namespace korvo
