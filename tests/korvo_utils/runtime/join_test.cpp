#include <gtest/gtest.h>
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wait_until.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator reports through this; GCC ships no header that declares it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace korvo {
namespace {

// Bytes that the process has allocated and not freed.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Tasks whose frames each carry 2 KiB, so that frames kept past their task's end show in the
// allocator's count: less than a quarter of what they carry may still be allocated.
constexpr std::size_t kCarriers = 20'000;
struct Payload {
  std::array<std::byte, 2048> bytes{};
};
constexpr std::size_t kCarriedBytesLeft = kCarriers * sizeof(Payload) / 4;

std::string failure_message(const Outcome& outcome) {
  try {
    std::rethrow_exception(outcome.error());
  } catch (const std::exception& error) {
    return error.what();
  }
}

TEST(JoinAll, EmptyListCompletesAtOnce) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  auto top = []() -> Task<std::size_t> { co_return (co_await join_all({})).size(); };
  EXPECT_EQ((*runtime)->block_on(top()), 0U);
}

// Many tasks, some failing: every outcome comes back in list order, a failure carries its
// exception, the others are unaffected, and each failure is reported on standard error by the
// worker that ran it, with the position where it was raised.
TEST(JoinAll, YieldsOutcomesInListOrderAndIsolatesFailures) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kTasks = 20'000;
  constexpr int kEvery = 5000;
  auto task = [](int index) -> Task<void> {
    if (index % kEvery == 3) throw Failure("task " + std::to_string(index) + " failed");
    co_return;
  };
  auto top = [&]() -> Task<std::vector<Outcome>> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(task(i)));
    co_return co_await join_all(std::move(handles));
  };
  ::testing::internal::CaptureStderr();
  auto outcomes = (*runtime)->block_on(top());
  const std::string reports = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    const auto& outcome = outcomes[static_cast<std::size_t>(i)];
    if (i % kEvery == 3) {
      ASSERT_FALSE(outcome.has_value()) << i;
      EXPECT_EQ(failure_message(outcome), "task " + std::to_string(i) + " failed");
      EXPECT_NE(reports.find("failed at tests/korvo_utils/runtime/join_test.cpp:"),
                std::string::npos)
          << reports;
      EXPECT_NE(reports.find(": task " + std::to_string(i) + " failed\n"), std::string::npos);
    } else {
      ASSERT_TRUE(outcome.has_value()) << i;
    }
  }
  EXPECT_NE(reports.find("thread 'korvo-worker-"), std::string::npos) << reports;
}

// A runtime built without per-task reports writes nothing for failed tasks, while their outcomes
// still carry the exceptions; the default runtime beside it keeps reporting its own.
TEST(JoinAll, ARuntimeWithoutPerTaskReportsLeavesFailuresToTheJoin) {
  auto silent = Runtime::build(2, TaskFailureReports::kNone);
  auto reporting = Runtime::build(2);
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(reporting.has_value());
  constexpr int kTasks = 1000;
  auto task = [](int index) -> Task<void> {
    if (index % 2 == 0) throw Failure("task " + std::to_string(index) + " failed");
    co_return;
  };
  auto top = [&]() -> Task<std::vector<Outcome>> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(task(i)));
    co_return co_await join_all(std::move(handles));
  };
  ::testing::internal::CaptureStderr();
  const auto outcomes = (*silent)->block_on(top());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) {
    const auto& outcome = outcomes[static_cast<std::size_t>(i)];
    ASSERT_EQ(outcome.has_value(), i % 2 != 0) << i;
    if (!outcome) {
      EXPECT_EQ(failure_message(outcome), "task " + std::to_string(i) + " failed");
    }
  }

  ::testing::internal::CaptureStderr();
  (*reporting)->block_on(top());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(": task 998 failed\n"),
            std::string::npos);
}

// Tasks that have ended before the join starts are collected by the join's attach pass; one that
// ends while the join waits wakes it. The join counts its tasks down in shares of consecutive runs,
// so the list spans every share several times over, and the one slow task keeps only its own share
// from ending: the join must still wait for it.
TEST(JoinAll, CollectsTasksThatEndedBeforeAndDuringTheJoin) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  constexpr std::size_t kTasks = 300;
  constexpr std::size_t kSlow = 201;
  std::atomic<bool> release_slow{false};
  std::atomic<bool> slow_ended{false};
  auto quick = []() -> Task<void> { co_return; };
  auto slow = [&]() -> Task<void> {
    testing::wait_until([&] { return release_slow.load(); });
    slow_ended.store(true);
    throw std::runtime_error("slow");
    co_return;
  };
  std::thread releaser;
  bool slow_ended_before_join_returned = false;
  auto top = [&]() -> Task<std::vector<Outcome>> {
    std::vector<JoinHandle<>> handles;
    for (std::size_t i = 0; i < kTasks; ++i)
      handles.push_back(spawn(i == kSlow ? slow() : quick()));
    for (std::size_t i = 0; i < kTasks; ++i) {
      if (i == kSlow) continue;
      EXPECT_TRUE(testing::wait_until([&] { return handles[i].is_finished(); }));
    }
    EXPECT_FALSE(handles[kSlow].is_finished());
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release_slow.store(true);
    });
    auto outcomes = co_await join_all(std::move(handles));
    slow_ended_before_join_returned = slow_ended.load();
    co_return outcomes;
  };
  ::testing::internal::CaptureStderr();
  auto outcomes = (*runtime)->block_on(top());
  releaser.join();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(": slow\n"), std::string::npos);
  EXPECT_TRUE(slow_ended_before_join_returned);
  ASSERT_EQ(outcomes.size(), kTasks);
  for (std::size_t i = 0; i < kTasks; ++i) EXPECT_EQ(outcomes[i].has_value(), i != kSlow) << i;
}

// What a spawned task took by value is released when the task ends, on its worker, not when the
// join collects its outcome.
TEST(JoinAll, ATaskReleasesItsParametersWhenItEnds) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  auto shared = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = shared;
  auto holder = [](std::shared_ptr<int> held) -> Task<void> {
    EXPECT_EQ(*held, 7);
    co_return;
  };
  bool released_before_join = false;
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(spawn(holder(std::move(shared))));
    EXPECT_TRUE(testing::wait_until([&] { return handles[0].is_finished(); }));
    released_before_join = watch.expired();
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_TRUE(released_before_join);
}

// An ended task's frame is freed long before the join: what waits for the join is a cell of two
// words per task. The frames of a driving thread's tasks come back to it in batches, which it
// frees as it spawns.
TEST(JoinAll, AnEndedTasksFrameIsFreedBeforeTheJoin) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  auto carry = [](Payload payload) -> Task<void> {
    EXPECT_EQ(payload.bytes[0], std::byte{0});
    co_return;
  };
  auto nothing = []() -> Task<void> { co_return; };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.reserve(kCarriers * 2);
    const std::size_t before = allocated_bytes();
    for (std::size_t i = 0; i < kCarriers; ++i) handles.push_back(spawn(carry(Payload{})));
    EXPECT_TRUE(testing::wait_until([&] { return handles.back().is_finished(); }));
    EXPECT_TRUE(testing::wait_until([&] {
      // Time for the workers to go idle and hand over what they hold; the spawn takes it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      handles.push_back(spawn(nothing()));
      return allocated_bytes() - before < kCarriedBytesLeft;
    })) << allocated_bytes() - before
        << " bytes still held";
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
}

// A driving thread asleep in a join spawns nothing, yet the frames of its tasks that end meanwhile
// are freed all the same, not kept until it wakes. The first task holds the join until the memory
// has been looked at; the others end only once the join is under way.
TEST(JoinAll, FramesOfTasksThatEndDuringTheJoinAreFreedBeforeItCompletes) {
  static_assert(kCarriers + 1 < Scheduler::kMaxDrivingBacklog,
                "the carriers hold their workers until the spawn loop is over, so no spawn of "
                "theirs may wait for the workers to take the backlog");
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> joining{false};
  std::atomic<std::size_t> ended{0};
  std::atomic<bool> looked{false};
  auto last = [&]() -> Task<void> {
    EXPECT_TRUE(testing::wait_until([&] { return looked.load(); }));
    co_return;
  };
  auto carry = [&](Payload payload) -> Task<void> {
    EXPECT_TRUE(testing::wait_until([&] { return joining.load(); }));
    EXPECT_EQ(payload.bytes[0], std::byte{0});
    ended.fetch_add(1);
    co_return;
  };
  std::size_t before = 0;
  std::size_t held = 0;
  std::thread observer([&] {
    EXPECT_TRUE(testing::wait_until([&] { return ended.load() == kCarriers; }));
    testing::wait_until(
        [&] {
          held = allocated_bytes() - before;
          return held < kCarriedBytesLeft;
        },
        std::chrono::seconds(5));
    looked = true;
  });
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.reserve(kCarriers + 1);
    before = allocated_bytes();
    handles.push_back(spawn(last()));
    for (std::size_t i = 0; i < kCarriers; ++i) handles.push_back(spawn(carry(Payload{})));
    joining = true;
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  observer.join();
  EXPECT_LT(held, kCarriedBytesLeft) << "bytes still held during the join";
}

}  // namespace
}  // namespace korvo
