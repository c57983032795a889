#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using testing::ManualExecutor;
using testing::Started;

using AnyGuard =
    std::variant<std::monostate, AsyncRwLock::SharedGuard, AsyncRwLock::ExclusiveGuard>;

// Requests the lock with `stop`, logs "<id>" when granted or "<id>x" when cancelled, and keeps the
// guard in `slot` until the test drops it.
Task<void> request(AsyncRwLock& lock, char kind, std::stop_token stop, AnyGuard& slot,
                   std::string& log, int id) {
  try {
    if (kind == 'W') {
      slot = co_await lock.lock(stop);
    } else {
      slot = co_await lock.lock_shared(stop);
    }
    log += std::to_string(id) + ' ';
  } catch (const OperationCancelled&) {
    log += std::to_string(id) + "x ";
  }
}

enum class StopIn { kNotStarted, kQueued, kGrantedNotResumed, kHoldingTheGuard };

struct CancelCase {
  const char* name;
  char holder;           // 'R', 'W' or ' ': who holds the lock when the requests arrive
  std::string requests;  // 'R' shared, 'W' exclusive, in arrival order
  int victim;            // the request whose stop is requested
  StopIn when;
  // The log once the stop is requested and the executor has run, then after each release of every
  // guard then held.
  std::vector<std::string> rounds;
};

void PrintTo(const CancelCase& row, std::ostream* out) {
  *out << row.name;
}

class Cancellation : public ::testing::TestWithParam<CancelCase> {};

// A stop in each state settles the victim once (cancelled, or granted if the grant came first),
// lets in whoever it held back, never resumes anything inline, and leaves the lock free at the end.
TEST_P(Cancellation, SettlesTheRequestAndLeavesTheLockToTheNext) {
  const CancelCase& row = GetParam();
  ManualExecutor executor;
  AsyncRwLock lock;
  std::stop_source stop;
  AnyGuard holder;
  if (row.holder == 'W') {
    ASSERT_TRUE(lock.try_lock());
    holder = AsyncRwLock::ExclusiveGuard(&lock);
  } else if (row.holder == 'R') {
    ASSERT_TRUE(lock.try_lock_shared());
    holder = AsyncRwLock::SharedGuard(&lock);
  }
  if (row.when == StopIn::kNotStarted) stop.request_stop();
  std::vector<AnyGuard> slots(row.requests.size());
  std::string log;
  std::vector<Started<void>> tasks;
  tasks.reserve(row.requests.size());
  for (std::size_t i = 0; i < row.requests.size(); ++i) {
    const int id = static_cast<int>(i);
    tasks.emplace_back(executor, request(lock, row.requests[i],
                                         id == row.victim ? stop.get_token() : std::stop_token(),
                                         slots[i], log, id));
  }
  if (row.when == StopIn::kGrantedNotResumed || row.when == StopIn::kHoldingTheGuard) {
    holder = std::monostate{};
    if (row.when == StopIn::kHoldingTheGuard) executor.run_all();
    ASSERT_NE(executor.pending() + log.size(), 0U) << "the victim should be granted by now";
  }
  const std::string before_stop = log;
  stop.request_stop();
  EXPECT_EQ(log, before_stop) << "the stop resumed a waiter inline";
  executor.run_all();

  std::vector<std::string> rounds{log};
  while (rounds.size() < row.rounds.size()) {
    holder = std::monostate{};
    for (AnyGuard& slot : slots) slot = std::monostate{};
    const std::size_t seen = log.size();
    executor.run_all();
    rounds.push_back(log.substr(seen));
  }
  EXPECT_EQ(rounds, row.rounds);
  holder = std::monostate{};
  for (AnyGuard& slot : slots) slot = std::monostate{};
  EXPECT_EQ(executor.pending(), 0U);
  EXPECT_TRUE(lock.try_lock()) << "the lock is left held or marked as awaited";
  lock.unlock();
}

INSTANTIATE_TEST_SUITE_P(
    AsyncRwLock, Cancellation,
    ::testing::Values(
        CancelCase{
            "StopFirstWinsOverAFreeLockForAWriter", ' ', "W", 0, StopIn::kNotStarted, {"0x "}},
        CancelCase{
            "StopFirstWinsOverAFreeLockForAReader", ' ', "RW", 0, StopIn::kNotStarted, {"0x 1 "}},
        CancelCase{"QueuedWriterAtTheFrontLetsTheReaderBehindJoinTheHolder",
                   'R',
                   "WR",
                   0,
                   StopIn::kQueued,
                   {"0x 1 "}},
        CancelCase{"QueuedWriterAtTheFrontLeavesTheWriterBehindWaiting",
                   'R',
                   "WW",
                   0,
                   StopIn::kQueued,
                   {"0x ", "1 "}},
        CancelCase{"QueuedReaderAtTheFront", 'W', "RW", 0, StopIn::kQueued, {"0x ", "1 "}},
        CancelCase{"QueuedWriterInTheMiddleMergesTheReadersAround",
                   'W',
                   "RWR",
                   1,
                   StopIn::kQueued,
                   {"1x ", "0 2 "}},
        CancelCase{"QueuedReaderInTheMiddleBetweenWriters",
                   'W',
                   "WRW",
                   1,
                   StopIn::kQueued,
                   {"1x ", "0 ", "2 "}},
        CancelCase{"GrantedWriterNotResumedKeepsItsGrant",
                   'R',
                   "WR",
                   0,
                   StopIn::kGrantedNotResumed,
                   {"0 ", "1 "}},
        CancelCase{"GrantedReaderNotResumedKeepsItsGrant",
                   'W',
                   "RW",
                   0,
                   StopIn::kGrantedNotResumed,
                   {"0 ", "1 "}},
        CancelCase{
            "WriterHoldingTheGuardKeepsIt", ' ', "WR", 0, StopIn::kHoldingTheGuard, {"0 ", "1 "}},
        CancelCase{
            "ReaderHoldingTheGuardKeepsIt", ' ', "RW", 0, StopIn::kHoldingTheGuard, {"0 ", "1 "}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Abandonment after a cancellation was posted, and of a cancellable request still queued: neither
// frame is resumed (ASan reports a destroyed frame resumed or a record leaked), and a stop after
// the abandonment finds nothing to do.
TEST(AsyncRwLock, AbandoningACancellableRequestInEitherStateIsSound) {
  ManualExecutor executor;
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::stop_source cancelled_first, abandoned_first;
  std::vector<AnyGuard> slots(3);
  std::string log;
  auto cancelled = std::make_unique<Started<void>>(
      executor, request(lock, 'R', cancelled_first.get_token(), slots[0], log, 0));
  auto queued = std::make_unique<Started<void>>(
      executor, request(lock, 'W', abandoned_first.get_token(), slots[1], log, 1));
  Started<void> next(executor, request(lock, 'R', {}, slots[2], log, 2));
  cancelled_first.request_stop();
  ASSERT_EQ(executor.pending(), 1U) << "the cancellation should be posted";
  cancelled.reset();
  queued.reset();
  abandoned_first.request_stop();
  lock.unlock();
  executor.run_all();
  EXPECT_EQ(log, "2 ");
  slots[2] = std::monostate{};
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Fails the test by aborting if `done` is not set within the limit: a lost wake-up would otherwise
// hang it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!woken_.wait_for(lock, limit, [this] { return done_; })) {
            std::fputs("watchdog: the test did not finish in time (a lost wake-up?)\n", stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    woken_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool done_ = false;
  std::thread thread_;
};

// Tasks on several workers take the lock with tokens that two other threads stop at random moments:
// before, during and after their waits. Every request ends granted or cancelled; writers never
// overlap anyone (`value` is a plain int, so ThreadSanitizer reports an access the lock fails to
// order); and afterwards the lock is free.
TEST(AsyncRwLock, RandomStopsWhileContendedKeepTheLockSound) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime.has_value());
  constexpr std::size_t kTasks = 128;
  constexpr std::size_t kRounds = 40;
  AsyncRwLock lock;
  std::vector<std::stop_source> stops(kTasks * kRounds);
  int value = 0;
  std::atomic<int> writes{0};
  std::atomic<int> cancels{0};
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  std::atomic<bool> finished{false};
  std::atomic<int> stoppers_running{0};
  // The round each task is in, so that stops land on requests in flight, in whatever state.
  std::vector<std::atomic<std::size_t>> rounds(kTasks);

  auto stopper = [&](unsigned seed) {
    std::mt19937 random(seed);
    stoppers_running.fetch_add(1);
    while (!finished.load(std::memory_order_relaxed)) {
      const std::size_t id = random() % kTasks;
      stops[id * kRounds + rounds[id].load()].request_stop();
    }
  };
  // Long enough inside the lock that requests queue and stops land on them there.
  auto dwell = [] {
    [[maybe_unused]] volatile int sink = 0;
    for (int spin = 0; spin < 2000; ++spin) sink = spin;
  };
  auto worker = [&](std::size_t id) -> Task<void> {
    for (std::size_t round = 0; round < kRounds; ++round) {
      rounds[id].store(round);
      const std::stop_token stop = stops[id * kRounds + round].get_token();
      try {
        if ((id + round) % 3 == 0) {
          auto guard = co_await lock.lock(stop);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
          value += 1;
          dwell();
          writes.fetch_add(1);
          writers.fetch_sub(1);
        } else {
          auto guard = co_await lock.lock_shared(stop);
          readers.fetch_add(1);
          if (writers.load() != 0) violations.fetch_add(1);
          [[maybe_unused]] volatile int seen = value;
          dwell();
          readers.fetch_sub(1);
        }
      } catch (const OperationCancelled&) {
        cancels.fetch_add(1);
      }
    }
  };
  auto top = [&]() -> Task<std::vector<Outcome>> {
    std::vector<JoinHandle<>> handles;
    for (std::size_t id = 0; id < kTasks; ++id) handles.push_back(spawn(worker(id)));
    co_return co_await join_all(std::move(handles));
  };
  std::vector<Outcome> outcomes;
  {
    Watchdog watchdog(std::chrono::seconds(120));
    std::thread first(stopper, 1U);
    std::thread second(stopper, 2U);
    while (stoppers_running.load() != 2) std::this_thread::yield();
    outcomes = (*runtime)->block_on(top());
    finished.store(true);
    first.join();
    second.join();
  }
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(value, writes.load());
  EXPECT_GT(cancels.load(), 0);
  EXPECT_LT(static_cast<std::size_t>(cancels.load()), kTasks * kRounds);
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.has_value());
  EXPECT_TRUE(lock.try_lock()) << "the lock is left held or marked as awaited";
  lock.unlock();
}

// A stop requested after the runtime is gone, on lock waits it left queued (one plain, one under a
// deadline), withdraws them and posts nothing into the pool that is gone (ASan watches); the lock
// is then free once its holder lets go. The tasks' frames are the leak the scheduler's contract
// states.
TEST(AsyncRwLock, AStopAfterTheRuntimeIsGoneIsHarmless) {
  AsyncRwLock lock;
  ASSERT_TRUE(lock.try_lock());
  std::stop_source stop;
  std::atomic<int> waiting{0};
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    auto plain = [&]() -> Task<void> {
      waiting.fetch_add(1);
      auto guard = co_await lock.lock(stop.get_token());
    };
    auto deadline = [&]() -> Task<void> {
      waiting.fetch_add(1);
      auto guard = co_await with_timeout(
          std::chrono::hours(1), [&](std::stop_token s) { return lock.lock(std::move(s)); },
          stop.get_token());
    };
    auto top = [&]() -> Task<void> {
      std::vector<Task<void>> tasks;
      {
#if defined(__SANITIZE_ADDRESS__)
        __lsan::ScopedDisabler stated_leak;
#endif
        tasks.push_back(plain());
        tasks.push_back(deadline());
      }
      for (Task<void>& task : tasks) auto detached = spawn(std::move(task));
      co_return;
    };
    (*runtime)->block_on(top());
    ASSERT_TRUE(testing::wait_until([&] { return waiting.load() == 2; }));
    // Most likely queued by now; either way nothing may reach the pool afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop.request_stop();
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace korvo
