#include <gtest/gtest.h>
#include <pthread.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <korvo/runtime/async_io.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "wait_until.hpp"
#include "yield.hpp"

namespace korvo {
namespace {

using testing::Yield;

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
    std::vector<JoinHandle<>> handles;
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
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < 100; ++i) handles.push_back(spawn(leaf()));
    co_await join_all(std::move(handles));
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < 50; ++i) handles.push_back(spawn(branch()));
    co_await join_all(std::move(handles));
    for (int i = 0; i < 100; ++i) {
      auto detached = spawn(leaf());
    }
  };
  (*runtime)->block_on(top());
  EXPECT_TRUE(testing::wait_until([&] { return leaves.load() == 50 * 100 + 100; }))
      << leaves.load();
}

// Each task awaits the next; every 97th yields first, so that the chain goes on on whichever
// worker takes it up.
Task<long> yielding_chain(long depth) {
  if (depth % 97 == 0) co_await Yield{};
  if (depth == 0) co_return 0;
  co_return 1 + co_await yielding_chain(depth - 1);
}

// Chains deeper than the awaits that nest on one stack, moving between workers: the awaits queued
// past that depth run under the outermost await of the thread they are on, and every chain's count
// comes back whole.
TEST(Runtime, DeepChainsOfAwaitsMovingBetweenWorkersEachEndOnce) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime.has_value());
  constexpr long kDepth = 2'000;
  constexpr int kChains = 16;
  auto top = []() -> Task<long> {
    std::vector<JoinHandle<long>> handles;
    for (int i = 0; i < kChains; ++i) handles.push_back(spawn(yielding_chain(kDepth)));
    long total = 0;
    for (const auto& outcome : co_await join_all(std::move(handles))) total += outcome.value_or(0);
    co_return total;
  };
  EXPECT_EQ((*runtime)->block_on(top()), kChains * kDepth);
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
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < 5000; ++i) handles.push_back(spawn(leaf()));
    co_await join_all(std::move(handles));
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(spawn(spawner()));
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_EQ(ran.load(), 5000);
}

// Tasks for a pool of one worker: one that holds the worker until released, and others that
// record the order in which they start.
struct HeldWorker {
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  std::vector<int> started;  // written by the one worker only, read after the join

  // Spawns a task that holds the worker, once the worker runs it.
  JoinHandle<> hold() {
    JoinHandle<> handle = spawn(occupy());
    EXPECT_TRUE(testing::wait_until([this] { return busy.load(); }));
    return handle;
  }
  Task<void> record(int index) {
    started.push_back(index);
    co_return;
  }

 private:
  Task<void> occupy() {
    busy = true;
    EXPECT_TRUE(testing::wait_until([this] { return release.load(); }));
    co_return;
  }
};

// The driving thread spawns far more than its queue holds while the only worker is busy, so most
// tasks overflow into the injection queue and the worker takes them from there in batches, some
// at its periodic look at the shared queues. Whatever the path, they start in spawn order.
TEST(Runtime, TasksFromTheDrivingThreadStartInSpawnOrder) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kTasks = 3000;
  HeldWorker held;
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(held.hold());
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(held.record(i)));
    held.release = true;
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  ASSERT_EQ(held.started.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(held.started[static_cast<std::size_t>(i)], i);
}

// With the only worker held, a driving thread's spawns stop once the injection queue holds more
// than the backlog bound (at most one chunk beyond it, plus the driving queue itself), and go on
// once the worker takes tasks again; none is lost or run twice across the wait.
TEST(Runtime, ADrivingThreadsSpawnsWaitWhileItsBacklogIsFull) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kTasks = static_cast<int>(Scheduler::kMaxDrivingBacklog) * 3 / 2;
  constexpr int kMostBeforeWaiting = static_cast<int>(
      Scheduler::kMaxDrivingBacklog + detail::NodeChunk::kCapacity + detail::LocalQueue::kCapacity);
  HeldWorker held;
  std::atomic<int> spawned{0};
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(held.hold());
    for (int i = 0; i < kTasks; ++i) {
      handles.push_back(spawn(held.record(i)));
      spawned.store(i + 1, std::memory_order_relaxed);
    }
    co_await join_all(std::move(handles));
  };
  int spawned_while_held = 0;
  std::thread observer([&] {
    EXPECT_TRUE(testing::wait_until([&] { return spawned.load() >= kMostBeforeWaiting - 1000; }));
    // Time for spawns that do not wait to run on well past the bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    spawned_while_held = spawned.load();
    held.release = true;
  });
  (*runtime)->block_on(top());
  observer.join();
  EXPECT_GE(spawned_while_held, static_cast<int>(Scheduler::kMaxDrivingBacklog));
  EXPECT_LE(spawned_while_held, kMostBeforeWaiting);
  // Once the worker runs again while the spawning goes on, it may take a driving queue's tasks
  // ahead of an older chunk: the order is kept only roughly then.
  std::sort(held.started.begin(), held.started.end());
  ASSERT_EQ(held.started.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(held.started[static_cast<std::size_t>(i)], i);
}

// Both workers steal from the driving thread's queue while it keeps spawning into it, and size
// their steals from what they see there: the stress that the program's phases put on the pool.
TEST(Runtime, ALongSpawnLoopFromTheDrivingThreadRunsEveryTaskOnce) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kTasks = 1'000'000;
  std::atomic<int> ran{0};
  auto count = [&]() -> Task<void> {
    ran.fetch_add(1, std::memory_order_relaxed);
    co_return;
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(count()));
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_EQ(ran.load(), kTasks);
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
      std::vector<JoinHandle<>> handles;
      for (int i = 0; i < 3; ++i) handles.push_back(spawn(check()));
      co_return (co_await join_all(std::move(handles))).size();
    };
    EXPECT_EQ((*runtime)->block_on(top()), 3U);
  }
}

// Suspends and leaves its node where the test can post it.
struct ParkedNodes {
  std::mutex mutex;
  std::vector<ScheduleNode*> nodes;
};

struct Park {
  ParkedNodes* parked = nullptr;
  ScheduleNode node;
  static bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> self) {
    node.handle = self;
    const std::lock_guard lock(parked->mutex);
    parked->nodes.push_back(&node);
  }
  static void await_resume() noexcept {}
};

Task<void> park_then_count(ParkedNodes* parked, std::atomic<int>* on_workers) {
  co_await Park{parked, {}};
  if (thread_name().starts_with("korvo-worker-")) on_workers->fetch_add(1);
}

// What the I/O thread does with the requests one read answered: every node of the chain runs, on
// the workers, however many there are.
TEST(Runtime, AChainPostedFromOutsideThePoolRunsEveryNode) {
  Scheduler scheduler(2);
  ParkedNodes parked;
  std::atomic<int> on_workers{0};
  constexpr int kTasks = 1000;
  std::vector<JoinHandle<>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(scheduler.spawn(park_then_count(&parked, &on_workers)));
  }
  ASSERT_TRUE(testing::wait_until([&] {
    const std::lock_guard lock(parked.mutex);
    return parked.nodes.size() == kTasks;
  }));
  for (std::size_t i = 0; i + 1 < parked.nodes.size(); ++i) {
    parked.nodes[i]->next = parked.nodes[i + 1];
  }
  parked.nodes.back()->next = nullptr;
  scheduler.post_all(parked.nodes.front());
  EXPECT_TRUE(testing::wait_until([&] { return on_workers.load() == kTasks; }));
}

TEST(Runtime, RefusesZeroWorkers) {
  auto runtime = Runtime::build(0);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error(), std::errc::invalid_argument);
}

struct PairCase {
  const char* name;
  std::size_t workers;
  bool from_worker;  // spawned by a task on a worker, else by the driving thread
};

void PrintTo(const PairCase& row, std::ostream* out) {
  *out << row.name;
}

class WorkConserving : public ::testing::TestWithParam<PairCase> {};

// Two tasks spawned back to back, the first of which does not end until the second has started:
// an idle worker must take the second, even though both arrived together and the driving thread
// blocks right after spawning them.
TEST_P(WorkConserving, SecondTaskStartsWhileTheFirstRuns) {
  const PairCase& row = GetParam();
  auto runtime = Runtime::build(row.workers);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> second_started{false};
  std::atomic<bool> first_saw_second{false};
  std::atomic<int> ended{0};
  auto first = [&]() -> Task<void> {
    first_saw_second = testing::wait_until([&] { return second_started.load(); });
    ended.fetch_add(1);
    co_return;
  };
  auto second = [&]() -> Task<void> {
    second_started = true;
    ended.fetch_add(1);
    co_return;
  };
  auto spawn_pair = [&]() -> Task<void> {
    auto a = spawn(first());
    auto b = spawn(second());
    // Block the spawning thread (not suspend) until both have ended.
    EXPECT_TRUE(testing::wait_until([&] { return ended.load() == 2; }));
    co_return;
  };
  auto top = [&]() -> Task<void> {
    if (row.from_worker) {
      std::vector<JoinHandle<>> handles;
      handles.push_back(spawn(spawn_pair()));
      co_await join_all(std::move(handles));
    } else {
      co_await spawn_pair();
    }
  };
  (*runtime)->block_on(top());
  EXPECT_TRUE(first_saw_second.load()) << "the second task waited for the first to end";
}

INSTANTIATE_TEST_SUITE_P(Scheduler, WorkConserving,
                         ::testing::Values(PairCase{"FromDriverOnTwoWorkers", 2, false},
                                           PairCase{"FromDriverOnFourWorkers", 4, false},
                                           PairCase{"FromWorkerOnTwoWorkers", 3, true},
                                           PairCase{"FromWorkerOnFourWorkers", 4, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

enum class Spawner { kDrivingThread, kOutsideThread, kWorker };

struct StarvationCase {
  const char* name;
  std::size_t workers;
  Spawner spawner;
};

void PrintTo(const StarvationCase& row, std::ostream* out) {
  *out << row.name;
}

class Starvation : public ::testing::TestWithParam<StarvationCase> {};

// Eight tasks loop and yield until a task spawned after them has started, so every worker stays
// busy with its own run-next slot and queue meanwhile; the late task goes to the driving thread's
// queue, the injection queue or a worker's queue. It must start while the yielders keep running;
// the watchdog stops them instead of hanging if it does not.
TEST_P(Starvation, ALateTaskStartsWhileYieldingTasksKeepEveryWorkerBusy) {
  const StarvationCase& row = GetParam();
  auto runtime = Runtime::build(row.workers);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kYielders = 8;
  std::atomic<int> yielders_started{0};
  std::atomic<bool> late_started{false};
  std::atomic<bool> watchdog_fired{false};
  auto late = [&]() -> Task<void> {
    late_started = true;
    co_return;
  };
  auto yielder = [&](bool spawns_late) -> Task<void> {
    yielders_started.fetch_add(1);
    while (!late_started.load() && !watchdog_fired.load()) {
      if (spawns_late && yielders_started.load() == kYielders) {
        spawns_late = false;
        auto detached = spawn(late());
      }
      co_await Yield{};
    }
  };
  bool all_started = false;
  bool late_ran = false;
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kYielders; ++i) {
      handles.push_back(spawn(yielder(i == 0 && row.spawner == Spawner::kWorker)));
    }
    all_started = testing::wait_until([&] { return yielders_started.load() == kYielders; });
    if (row.spawner == Spawner::kDrivingThread) handles.push_back(spawn(late()));
    if (row.spawner == Spawner::kOutsideThread) {
      std::thread([&] { handles.push_back((*runtime)->spawn(late())); }).join();
    }
    late_ran = testing::wait_until([&] { return late_started.load(); });
    watchdog_fired = true;
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_TRUE(all_started) << yielders_started.load() << " of " << kYielders << " yielders started";
  EXPECT_TRUE(late_ran) << "the late task did not start while the yielders ran";
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, Starvation,
    ::testing::Values(
        StarvationCase{"FromTheDrivingThreadOnOneWorker", 1, Spawner::kDrivingThread},
        StarvationCase{"FromTheDrivingThreadOnTwoWorkers", 2, Spawner::kDrivingThread},
        StarvationCase{"FromTheDrivingThreadOnFourWorkers", 4, Spawner::kDrivingThread},
        StarvationCase{"FromAnOutsideThreadOnTwoWorkers", 2, Spawner::kOutsideThread},
        StarvationCase{"FromAWorkerOnTwoWorkers", 2, Spawner::kWorker}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A thread outside any runtime has nowhere to spawn to: the call says so instead of crashing.
TEST(Runtime, SpawnOutsideAnyRuntimeThrows) {
  auto nothing = []() -> Task<void> { co_return; };
  EXPECT_THROW(spawn(nothing()), std::logic_error);
}

// A task runs once: spawning an empty task or one that already ran to its end, or driving it with
// `block_on`, throws instead of resuming no coroutine or a finished one.
TEST(Runtime, SpawningOrDrivingATaskWithNothingToRunThrows) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  auto answer = []() -> Task<int> { co_return 42; };
  auto empty = [&] {
    Task<int> task = answer();
    Task<int> taker = std::move(task);
    return task;  // NOLINT(bugprone-use-after-move): the misuse under test
  };
  auto spent = [&] {
    Task<int> task = answer();
    auto awaiting = [](Task<int>& awaited) -> Task<int> { co_return co_await awaited; };
    EXPECT_EQ((*runtime)->block_on(awaiting(task)), 42);
    return task;
  };
  for (const auto& make : {std::function<Task<int>()>(empty), std::function<Task<int>()>(spent)}) {
    for (const bool spawned : {true, false}) {
      std::string message;
      try {
        if (spawned) {
          (*runtime)->spawn(make());
        } else {
          (*runtime)->block_on(make());
        }
      } catch (const std::logic_error& error) {
        message = error.what();
      }
      EXPECT_NE(message.find(spawned ? "korvo::Task spawned" : "korvo::Task passed to block_on"),
                std::string::npos)
          << message;
    }
  }
}

// Calling a coroutine only makes its frame: the spawned call runs later, on its own. clang takes
// the call for recursion.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winfinite-recursion"
#endif
Task<void> respawn(std::atomic<long>* runs) {  // NOLINT(clang-diagnostic-infinite-recursion)
  runs->fetch_add(1);
  auto detached = spawn(respawn(runs));
  co_return;
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Destroys the runtime on another thread; a destruction that does not return fails the whole
// binary at once, since nothing can be unwound while the destroyer is stuck.
void destroy_within_watchdog(std::unique_ptr<Runtime>& runtime) {
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    runtime.reset();
    destroyed = true;
  });
  if (!testing::wait_until([&] { return destroyed.load(); })) {
    std::fputs("destroying the runtime did not return\n", stderr);
    std::abort();
  }
  destroyer.join();
}

// A task suspended at shutdown (on a timer with an hour to go) is neither resumed nor freed:
// destruction returns, and its frame is the leak that the scheduler's contract states, so the leak
// sanitizer is told to expect it.
TEST(Runtime, ShutdownLeavesASuspendedTaskAlone) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  boost::asio::io_context& io = (*runtime)->io_context();
  std::atomic<bool> waiting{false};
  std::atomic<bool> resumed{false};
  auto sleeper = [&]() -> Task<void> {
    boost::asio::steady_timer timer(io, std::chrono::hours(1));
    waiting = true;
    co_await async_io<boost::system::error_code>(
        [&](auto done) { timer.async_wait(std::move(done)); });
    resumed = true;
  };
  auto top = [&]() -> Task<void> {
    Task<void> task;
    {
#if defined(__SANITIZE_ADDRESS__)
      __lsan::ScopedDisabler stated_leak;
#endif
      task = sleeper();
    }
    auto detached = spawn(std::move(task));
    co_return;
  };
  (*runtime)->block_on(top());
  ASSERT_TRUE(testing::wait_until([&] { return waiting.load(); }));
  destroy_within_watchdog(*runtime);
  EXPECT_FALSE(resumed.load());
}

// A task that keeps spawning itself is still running when the runtime goes: destruction stops the
// workers after their current step, and the queued copy is cancelled (its frame freed, which the
// leak sanitizer checks) instead of running for ever.
TEST(Runtime, ShutdownStopsATaskThatKeepsSpawningItself) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<long> runs{0};
  auto top = [&]() -> Task<void> {
    auto detached = spawn(respawn(&runs));
    co_return;
  };
  (*runtime)->block_on(top());
  ASSERT_TRUE(testing::wait_until([&] { return runs.load() > 1000; }));
  destroy_within_watchdog(*runtime);
  const long after = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(runs.load(), after) << "a task ran after shutdown";
}

// Tasks still queued at shutdown are not run: each ends with TaskCancelled, which its join handle
// reports; the one task the worker was running finishes its step.
TEST(Runtime, ShutdownCancelsQueuedTasksInsteadOfRunningThem) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  std::atomic<bool> occupying{false};
  std::atomic<bool> release{false};
  std::atomic<int> queued_ran{0};
  auto occupy = [&]() -> Task<void> {
    occupying = true;
    testing::wait_until([&] { return release.load(); });
    co_return;
  };
  auto counted = [&]() -> Task<void> {
    queued_ran.fetch_add(1);
    co_return;
  };
  std::vector<JoinHandle<>> handles;
  auto top = [&]() -> Task<void> {
    handles.push_back(spawn(occupy()));
    EXPECT_TRUE(testing::wait_until([&] { return occupying.load(); }));
    for (int i = 0; i < 100; ++i) handles.push_back(spawn(counted()));
    co_return;
  };
  (*runtime)->block_on(top());
  // Let the running task go only once shutdown has begun, so nothing queued can start before it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  runtime->reset();
  releaser.join();
  EXPECT_EQ(queued_ran.load(), 0);
  ASSERT_EQ(handles.size(), 101U);
  for (std::size_t i = 1; i < handles.size(); ++i) EXPECT_TRUE(handles[i].is_finished()) << i;
  handles.clear();
}

// Every fresh task here queues on a lock the driving thread holds, so the workers see nothing but
// contention and back off. Backing off is bounded and never takes the last active worker, so all
// tasks still start while the lock stays held, and all get it once it is released.
TEST(Runtime, ContentionBackOffStillStartsEveryTask) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  constexpr int kTasks = 2000;
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::atomic<int> started{0};
  std::atomic<int> locked{0};
  auto queue_on_lock = [&]() -> Task<void> {
    started.fetch_add(1);
    auto guard = co_await lock.lock();
    locked.fetch_add(1);
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(queue_on_lock()));
    EXPECT_TRUE(testing::wait_until([&] { return started.load() == kTasks; }))
        << started.load() << " of " << kTasks << " tasks started";
    lock.unlock();
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_EQ(locked.load(), kTasks);
}

struct HandOffCase {
  const char* name;
  bool first_stays_busy;  // else the releasing worker stays busy until the waiter has resumed
  bool releaser_yields;   // the releasing worker stays busy too, yielding, not idle
  const char* resumes_on;
};

void PrintTo(const HandOffCase& row, std::ostream* out) {
  *out << row.name;
}

class HandOff : public ::testing::TestWithParam<HandOffCase> {};

// A waiter queues on a lock that the driving thread holds; then, with a task running on each
// worker, the one on the second worker releases the lock. The grant goes to the first worker,
// which runs it once its step ends; while the first worker stays busy, the idle second worker
// takes it instead of leaving it to wait, and so does the second worker when it keeps busy by
// yielding. Either way the other worker is kept busy until the waiter has resumed, so a grant left
// in the wrong place would resume only when the watchdog lets that worker go, on the wrong thread.
TEST_P(HandOff, AGrantGoesToTheFirstWorkerUnlessItIsBusy) {
  const HandOffCase& row = GetParam();
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::atomic<int> started{0};
  std::atomic<bool> released{false};
  std::atomic<bool> resumed{false};
  std::atomic<bool> watchdog_fired{false};
  std::string resumed_on;
  auto waiter = [&]() -> Task<void> {
    auto guard = co_await lock.lock();
    resumed_on = thread_name();
    resumed = true;
  };
  // Started only once the waiter's step has ended, i.e. once it is queued: each of these holds its
  // worker until both have started.
  auto occupy = [&]() -> Task<void> {
    started.fetch_add(1);
    EXPECT_TRUE(testing::wait_until([&] { return started.load() == 2; }));
    const bool on_first = thread_name() == "korvo-worker-0";
    if (on_first) {
      EXPECT_TRUE(testing::wait_until([&] { return released.load(); }));
    } else {
      lock.unlock();
      released = true;
    }
    if (on_first == row.first_stays_busy) {
      watchdog_fired = !testing::wait_until([&] { return resumed.load(); });
    }
    if (!on_first && row.releaser_yields) {
      while (!resumed.load() && !watchdog_fired.load()) co_await Yield{};
    }
  };
  auto top = [&]() -> Task<void> {
    std::vector<JoinHandle<>> handles;
    handles.push_back(spawn(waiter()));
    handles.push_back(spawn(occupy()));
    handles.push_back(spawn(occupy()));
    co_await join_all(std::move(handles));
  };
  (*runtime)->block_on(top());
  EXPECT_FALSE(watchdog_fired.load()) << "the waiter resumed only once the busy worker was let go";
  EXPECT_EQ(resumed_on, row.resumes_on);
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, HandOff,
    ::testing::Values(HandOffCase{"ToTheFirstWorker", false, false, "korvo-worker-0"},
                      HandOffCase{"TakenByAnIdleWorker", true, false, "korvo-worker-1"},
                      HandOffCase{"TakenByABusyWorker", true, true, "korvo-worker-1"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Runtime, BlockOnPropagatesTheTopTasksFailure) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  auto top = []() -> Task<int> {
    throw Failure("top failed");
    co_return 0;
  };
  EXPECT_THROW((*runtime)->block_on(top()), Failure);
}

// A node still posted to the driving thread when its task ends (the grant of a lock request the
// task abandoned) is run before block_on returns, not left in a driver that is gone.
TEST(Runtime, BlockOnRunsWhatIsStillPostedToItBeforeItReturns) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  struct Flag : ScheduleNode {
    bool ran = false;
  } node;
  node.run_hook = [](ScheduleNode& self) noexcept { static_cast<Flag&>(self).ran = true; };
  auto top = [&node]() -> Task<void> {
    current_executor()->post(node);
    co_return;
  };
  (*runtime)->block_on(top());
  EXPECT_TRUE(node.ran);
}

}  // namespace
}  // namespace korvo
