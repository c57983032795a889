#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "manual_executor.hpp"

namespace korvo {
namespace {

using testing::ManualExecutor;
using testing::Started;

using AnyGuard =
    std::variant<std::monostate, AsyncRwLock::SharedGuard, AsyncRwLock::ExclusiveGuard>;

// Requests the lock, records the grant, and keeps the guard in `slot` until the test drops it.
Task<void> request(AsyncRwLock& lock, char kind, AnyGuard& slot, std::vector<int>& granted,
                   int id) {
  if (kind == 'W') {
    slot = co_await lock.lock();
  } else {
    slot = co_await lock.lock_shared();
  }
  granted.push_back(id);
}

std::string join_ids(const std::vector<int>& ids) {
  std::string text;
  for (int id : ids) {
    if (!text.empty()) text.push_back(' ');
    text.append(std::to_string(id));
  }
  return text;
}

struct GrantOrderCase {
  const char* name;
  bool initially_write_locked;
  std::string requests;  // 'R' shared, 'W' exclusive, in arrival order
  // Who holds the lock after arrival, then after each full release of the current holders.
  std::vector<std::string> grants;
};

void PrintTo(const GrantOrderCase& row, std::ostream* out) {
  *out << row.name;
}

class GrantOrder : public ::testing::TestWithParam<GrantOrderCase> {};

TEST_P(GrantOrder, GrantsInArrivalOrderWithSharedRunsTogether) {
  const GrantOrderCase& row = GetParam();
  ManualExecutor executor;
  AsyncRwLock lock;
  AsyncRwLock::ExclusiveGuard initial;
  if (row.initially_write_locked) {
    ASSERT_TRUE(lock.try_lock());
    initial = AsyncRwLock::ExclusiveGuard(&lock);
  }
  std::vector<AnyGuard> slots(row.requests.size());
  std::vector<int> granted;
  std::vector<Started<void>> tasks;
  tasks.reserve(row.requests.size());
  for (std::size_t i = 0; i < row.requests.size(); ++i) {
    tasks.emplace_back(executor,
                       request(lock, row.requests[i], slots[i], granted, static_cast<int>(i)));
  }

  std::vector<std::string> observed;
  std::size_t seen = 0;
  auto record_new_grants = [&] {
    executor.run_all();
    observed.push_back(
        join_ids(std::vector<int>(granted.begin() + static_cast<long>(seen), granted.end())));
    seen = granted.size();
  };
  record_new_grants();
  while (seen < row.requests.size()) {
    // Release every current holder, then see who is granted next.
    initial.unlock();
    for (auto& slot : slots) slot = std::monostate{};
    record_new_grants();
    if (observed.back().empty()) break;  // nobody granted: stuck
  }
  EXPECT_EQ(observed, row.grants);
  for (auto& slot : slots) slot = std::monostate{};
  EXPECT_TRUE(lock.try_lock()) << "lock left held or with waiters";
  lock.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    AsyncRwLock, GrantOrder,
    ::testing::Values(
        GrantOrderCase{"ReadersShareWriterWaitsLaterReaderQueuesBehindIt",
                       false,
                       "RRWRW",
                       {"0 1", "2", "3", "4"}},
        GrantOrderCase{"AllQueuedBehindAWriter", true, "RRWRW", {"", "0 1", "2", "3", "4"}},
        GrantOrderCase{"ConsecutiveReadersAreGrantedAsOneRun",
                       true,
                       "RRRWRRW",
                       {"", "0 1 2", "3", "4 5", "6"}},
        GrantOrderCase{"WritersOneAtATimeInOrder", true, "WWW", {"", "0", "1", "2"}},
        GrantOrderCase{"WriterNotStarvedByLaterReaders", false, "RWRRR", {"0", "1", "2 3 4"}},
        GrantOrderCase{"FreeLockGrantsAWriterAtOnce", false, "WRW", {"0", "1", "2"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AsyncRwLock, UncontendedAcquisitionDoesNotSuspend) {
  ManualExecutor executor;
  AsyncRwLock lock;
  AnyGuard first, second, third;
  std::vector<int> granted;
  Started<void> a(executor, request(lock, 'R', first, granted, 0));
  Started<void> b(executor, request(lock, 'R', second, granted, 1));
  EXPECT_TRUE(a.done() && b.done());
  first = std::monostate{};
  second = std::monostate{};
  Started<void> c(executor, request(lock, 'W', third, granted, 2));
  EXPECT_TRUE(c.done());
  EXPECT_EQ(executor.pending(), 0U);
}

// A granted waiter is posted to its executor, never resumed inside the releasing call.
TEST(AsyncRwLock, GrantedWaiterResumesOnItsExecutorNotInsideUnlock) {
  ManualExecutor executor;
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  AnyGuard slot;
  std::vector<int> granted;
  Started<void> waiter(executor, request(lock, 'R', slot, granted, 0));
  lock.unlock();
  EXPECT_TRUE(granted.empty());
  EXPECT_EQ(executor.pending(), 1U);
  executor.run_all();
  EXPECT_EQ(granted, std::vector<int>{0});
}

// Readers on different threads count themselves in different slots. A writer that arrives while
// they hold waits for the last of them, whichever thread lets go, and a reader that arrives after
// the writer queues behind it.
TEST(AsyncRwLock, WriterWaitsForTheReadersOfEveryThread) {
  ManualExecutor executor;
  AsyncRwLock lock;
  AnyGuard here, there, writer, late;
  std::vector<int> granted;
  Started<void> first(executor, request(lock, 'R', here, granted, 0));
  std::thread([&] {
    ManualExecutor elsewhere;
    std::vector<int> granted_elsewhere;
    Started<void> second(elsewhere, request(lock, 'R', there, granted_elsewhere, 1));
    EXPECT_TRUE(second.done());
  }).join();
  ASSERT_TRUE(first.done());
  EXPECT_FALSE(lock.try_lock()) << "readers hold the lock";

  Started<void> waiting_writer(executor, request(lock, 'W', writer, granted, 2));
  Started<void> late_reader(executor, request(lock, 'R', late, granted, 3));
  EXPECT_FALSE(waiting_writer.done());
  EXPECT_FALSE(late_reader.done()) << "a reader that arrives after a writer waits behind it";

  here = std::monostate{};
  EXPECT_EQ(executor.run_all(), 0U) << "the other thread's reader still holds the lock";
  std::thread([&] { there = std::monostate{}; }).join();
  executor.run_all();
  EXPECT_EQ(join_ids(granted), "0 2");
  writer = std::monostate{};
  executor.run_all();
  EXPECT_EQ(join_ids(granted), "0 2 3");
  late = std::monostate{};
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(AsyncRwLock, AbandonedRequestIsWithdrawnAndNeverGranted) {
  ManualExecutor executor;
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::vector<AnyGuard> slots(3);
  std::vector<int> granted;
  std::optional<Started<void>> reader(std::in_place, executor,
                                      request(lock, 'R', slots[0], granted, 0));
  Started<void> writer(executor, request(lock, 'W', slots[1], granted, 1));
  Started<void> late_reader(executor, request(lock, 'R', slots[2], granted, 2));
  reader.reset();  // abandoned while queued
  lock.unlock();
  executor.run_all();
  EXPECT_EQ(granted, std::vector<int>{1});
  slots[1] = std::monostate{};
  executor.run_all();
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  slots[2] = std::monostate{};
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Withdrawing the writer that held readers back lets them join the current readers at once.
TEST(AsyncRwLock, AbandonedWriterReleasesTheReadersQueuedBehindIt) {
  ManualExecutor executor;
  AsyncRwLock lock;
  std::vector<AnyGuard> slots(3);
  std::vector<int> granted;
  Started<void> holder(executor, request(lock, 'R', slots[0], granted, 0));
  std::optional<Started<void>> writer(std::in_place, executor,
                                      request(lock, 'W', slots[1], granted, 1));
  Started<void> reader(executor, request(lock, 'R', slots[2], granted, 2));
  EXPECT_EQ(granted, std::vector<int>{0});
  writer.reset();
  executor.run_all();
  EXPECT_EQ(granted, (std::vector<int>{0, 2}));
  slots[0] = std::monostate{};
  slots[2] = std::monostate{};
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Acquires the lock, records the grant, then stays suspended holding the guard in its own frame
// until the test destroys it.
Task<void> hold(AsyncRwLock& lock, char kind, std::vector<int>& granted, int id) {
  AnyGuard guard;
  if (kind == 'W') {
    guard = co_await lock.lock();
  } else {
    guard = co_await lock.lock_shared();
  }
  granted.push_back(id);
  co_await std::suspend_always{};
}

enum class AbandonedIn { kNotStarted, kQueued, kGrantedNotResumed, kHoldingTheGuard };

struct AbandonCase {
  const char* name;
  AbandonedIn state;
  char kind;
};

void PrintTo(const AbandonCase& row, std::ostream* out) {
  *out << row.name;
}

class Abandonment : public ::testing::TestWithParam<AbandonCase> {};

// Whatever state a request is dropped in, nothing of its frame stays queued (ASan would report the
// executor touching it) and the writer queued behind it gets the lock.
TEST_P(Abandonment, DroppedRequestLeavesTheLockToTheNextRequester) {
  const AbandonCase& row = GetParam();
  ManualExecutor executor;
  AsyncRwLock lock;
  std::vector<int> granted;
  AsyncRwLock::ExclusiveGuard initial;
  if (row.state == AbandonedIn::kQueued || row.state == AbandonedIn::kGrantedNotResumed) {
    ASSERT_TRUE(lock.try_lock());
    initial = AsyncRwLock::ExclusiveGuard(&lock);
  }
  Task<void> victim_task = hold(lock, row.kind, granted, 0);
  std::optional<Started<void>> victim;
  if (row.state != AbandonedIn::kNotStarted) victim.emplace(executor, std::move(victim_task));
  Started<void> next(executor, hold(lock, 'W', granted, 1));
  if (row.state == AbandonedIn::kGrantedNotResumed) {
    initial.unlock();
    ASSERT_EQ(executor.pending(), 1U) << "the victim should be granted and posted";
  }
  ASSERT_EQ(std::count(granted.begin(), granted.end(), 1),
            row.state == AbandonedIn::kNotStarted ? 1 : 0)
      << "the next requester must wait for the victim";

  victim.reset();
  victim_task = Task<void>();
  initial.unlock();
  executor.run_all();

  EXPECT_EQ(granted.back(), 1) << "the next requester never got the lock";
  EXPECT_EQ(std::count(granted.begin(), granted.end(), 0),
            row.state == AbandonedIn::kHoldingTheGuard ? 1 : 0);
  EXPECT_FALSE(lock.try_lock_shared()) << "the next requester holds it exclusively";
}

INSTANTIATE_TEST_SUITE_P(
    AsyncRwLock, Abandonment,
    ::testing::Values(AbandonCase{"NotStartedReader", AbandonedIn::kNotStarted, 'R'},
                      AbandonCase{"QueuedReader", AbandonedIn::kQueued, 'R'},
                      AbandonCase{"QueuedWriter", AbandonedIn::kQueued, 'W'},
                      AbandonCase{"GrantedReader", AbandonedIn::kGrantedNotResumed, 'R'},
                      AbandonCase{"GrantedWriter", AbandonedIn::kGrantedNotResumed, 'W'},
                      AbandonCase{"ReaderHoldingTheGuard", AbandonedIn::kHoldingTheGuard, 'R'},
                      AbandonCase{"WriterHoldingTheGuard", AbandonedIn::kHoldingTheGuard, 'W'}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A request granted and then abandoned just before the task that block_on drives ends: its record,
// posted to the driver, is freed before block_on returns (LeakSanitizer reports it otherwise).
TEST(AsyncRwLock, GrantAbandonedAsTheDrivenTaskEndsIsFreed) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  AsyncRwLock lock;
  std::vector<int> granted;
  auto top = [&]() -> Task<bool> {
    if (!lock.try_lock()) co_return false;
    auto waiter = hold(lock, 'W', granted, 0).release();
    waiter.resume();   // queues behind the holder
    lock.unlock();     // grants it, posting its grant to this driver
    waiter.destroy();  // abandoned before the grant ran
    co_return true;
  };
  EXPECT_TRUE((*runtime)->block_on(top()));
  EXPECT_TRUE(granted.empty());
  EXPECT_TRUE(lock.try_lock()) << "the abandoned grant kept the lock";
  lock.unlock();
}

// The test thread starts requests on its executor and drops them at random, in whatever state
// they are, while two other threads take and release the lock synchronously, so grants and
// withdrawals race for real. Afterwards the lock must be free and nothing left queued.
TEST(AsyncRwLock, RandomDropsWhileContendedLeaveTheLockSound) {
  ManualExecutor executor;
  AsyncRwLock lock;
  std::atomic<bool> stop{false};
  auto contend = [&](bool exclusive) {
    while (!stop.load(std::memory_order_relaxed)) {
      if (exclusive ? lock.try_lock() : lock.try_lock_shared()) {
        if (exclusive) {
          lock.unlock();
        } else {
          lock.unlock_shared();
        }
      }
    }
  };
  std::thread writer_thread(contend, true);
  std::thread reader_thread(contend, false);

  std::mt19937 random(12345);
  std::vector<int> granted;
  std::vector<std::unique_ptr<Started<void>>> live;
  // On a loaded machine a contending thread can be descheduled while it holds the lock for as long
  // as 20,000 steps take: the steps go on until a request has been granted too.
  for (int step = 0; step < 20000 || (granted.empty() && step < 1'000'000); ++step) {
    switch (random() % 4) {
      case 0:
      case 1:
        live.push_back(std::make_unique<Started<void>>(
            executor, hold(lock, random() % 2 == 0 ? 'R' : 'W', granted, step)));
        break;
      case 2:
        executor.run_one();
        break;
      default:
        if (!live.empty()) {
          const std::size_t victim = random() % live.size();
          live[victim] = std::move(live.back());
          live.pop_back();
        }
        break;
    }
  }
  live.clear();
  executor.run_all();
  stop.store(true);
  writer_thread.join();
  reader_thread.join();
  EXPECT_FALSE(granted.empty());
  EXPECT_EQ(executor.pending(), 0U);
  EXPECT_TRUE(lock.try_lock()) << "lock left held or with waiters";
  lock.unlock();
}

// Under real threads: a writer never overlaps a reader or another writer. `value` is deliberately
// a plain integer, so ThreadSanitizer reports any access the lock fails to order.
TEST(AsyncRwLock, NoReaderOverlapsAWriterUnderRealThreads) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime.has_value());
  AsyncRwLock lock;
  long value = 0;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  constexpr int kTasks = 2000;
  constexpr int kRounds = 20;

  auto worker = [&](int id) -> Task<void> {
    for (int round = 0; round < kRounds; ++round) {
      if ((id + round) % 4 == 0) {
        auto guard = co_await lock.lock();
        if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
        value += 1;
        writers.fetch_sub(1);
      } else {
        auto guard = co_await lock.lock_shared();
        readers.fetch_add(1);
        if (writers.load() != 0) violations.fetch_add(1);
        [[maybe_unused]] volatile long seen = value;
        readers.fetch_sub(1);
      }
    }
  };
  auto top = [&]() -> Task<std::vector<Outcome>> {
    std::vector<JoinHandle<>> handles;
    for (int id = 0; id < kTasks; ++id) handles.push_back(spawn(worker(id)));
    co_return co_await join_all(std::move(handles));
  };
  auto outcomes = (*runtime)->block_on(top());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(value, kTasks * kRounds / 4);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
}

}  // namespace
}  // namespace korvo
