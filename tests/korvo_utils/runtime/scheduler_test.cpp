#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvo {
namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(Runtime, DefaultWorkerCountFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(default_worker_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
}

// The driving thread runs the top-level task; spawned tasks run on named workers, never on it.
TEST(Runtime, SpawnedTasksRunOnWorkersWhileTheMainThreadDrivesTheTopTask) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  const auto main_id = std::this_thread::get_id();
  std::mutex mutex;
  std::set<std::string> worker_names;
  std::atomic<int> ran_on_main{0};

  auto task = [&]() -> Task<void> {
    if (std::this_thread::get_id() == main_id) ran_on_main.fetch_add(1);
    std::lock_guard lock(mutex);
    worker_names.insert(thread_name());
    co_return;
  };
  auto top = [&]() -> Task<std::thread::id> {
    std::vector<JoinHandle> handles;
    for (int i = 0; i < 1000; ++i) handles.push_back(spawn(task()));
    co_await join_all(std::move(handles));
    co_return std::this_thread::get_id();
  };
  EXPECT_EQ((*runtime)->block_on(top()), main_id);
  EXPECT_EQ(ran_on_main.load(), 0);
  for (const auto& name : worker_names) EXPECT_EQ(name.rfind("korvo-worker-", 0), 0U) << name;
}

// Tasks spawned by tasks (onto a worker's own queue) and detached ones all run; dropping a join
// handle frees the frame when the task ends (checked by the leak sanitizer).
TEST(Runtime, NestedAndDetachedSpawnsAllRun) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<int> leaves{0};
  auto leaf = [&]() -> Task<void> {
    leaves.fetch_add(1);
    co_return;
  };
  auto branch = [&]() -> Task<void> {
    std::vector<JoinHandle> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(spawn(leaf()));
    co_await join_all(std::move(handles));
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle> handles;
    for (int i = 0; i < 50; ++i) handles.push_back(spawn(branch()));
    co_await join_all(std::move(handles));
    for (int i = 0; i < 100; ++i) {
      auto detached = spawn(leaf());
    }
  };
  (*runtime)->block_on(top());
  while (leaves.load() < 50 * 100 + 100) std::this_thread::yield();
}

// More tasks than a local queue holds, spawned from a worker: the overflow path must lose nothing.
TEST(Runtime, OverflowingALocalQueueLosesNoTask) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<int> ran{0};
  auto leaf = [&]() -> Task<void> {
    ran.fetch_add(1);
    co_return;
  };
  auto spawner = [&]() -> Task<void> {
    std::vector<JoinHandle> handles;
    for (int i = 0; i < 5000; ++i) handles.push_back(spawn(leaf()));
    co_await join_all(std::move(handles));
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle> handles;
    handles.push_back(spawn(spawner()));
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_EQ(ran.load(), 5000);
}

TEST(Runtime, IdleWorkersWakeForLaterWork) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  auto nothing = []() -> Task<int> { co_return 7; };
  for (int round = 0; round < 20; ++round) {
    // Let the workers park between rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto check = [&]() -> Task<void> { EXPECT_EQ(co_await nothing(), 7); };
    auto top = [&]() -> Task<std::size_t> {
      std::vector<JoinHandle> handles;
      for (int i = 0; i < 3; ++i) handles.push_back(spawn(check()));
      co_return (co_await join_all(std::move(handles))).size();
    };
    EXPECT_EQ((*runtime)->block_on(top()), 3U);
  }
}

TEST(Runtime, BlockOnPropagatesTheTopTasksFailure) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  auto top = []() -> Task<int> {
    throw Failure("top failed");
    co_return 0;
  };
  EXPECT_THROW((*runtime)->block_on(top()), Failure);
}

}  // namespace
}  // namespace korvo
