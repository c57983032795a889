#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <korvo/runtime/detail/timer_service.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::korvo::testing::ManualExecutor;

// An entry whose expiry posts a node that logs its name when the executor runs it.
struct Probe : ScheduleNode {
  TimerEntry entry;
  std::string name;
  std::string* log = nullptr;

  Probe(std::string probe_name, std::string& into, Executor& home, Clock::time_point deadline)
      : name(std::move(probe_name)), log(&into) {
    run_hook = [](ScheduleNode& node) noexcept {
      auto& probe = static_cast<Probe&>(node);
      *probe.log += probe.name + " ";
    };
    entry.deadline = deadline;
    entry.wake = this;
    entry.home = &home;
  }
};

// An entry whose expiry calls `fire` on the timer thread, as a deadline's does.
struct Fired : TimerEntry {
  std::atomic<int> fired{0};
  explicit Fired(Clock::time_point at) {
    deadline = at;
    fire = [](TimerEntry& entry) noexcept { static_cast<Fired&>(entry).fired.fetch_add(1); };
  }
};

// What expires together is handed on in deadline order, ties in arming order, in one batch.
TEST(TimerService, ExpiriesComeInDeadlineOrder) {
  TimerService timers(1);
  ManualExecutor executor;
  std::string log;
  const auto base = Clock::now() + 20ms;
  std::vector<std::unique_ptr<Probe>> probes;
  const std::vector<std::pair<const char*, Clock::duration>> arming = {
      {"c", 3ms}, {"a", 1ms}, {"b1", 2ms}, {"b2", 2ms}};
  for (const auto& [name, offset] : arming) {
    probes.push_back(std::make_unique<Probe>(name, log, executor, base + offset));
  }
  for (auto& probe : probes) ASSERT_TRUE(timers.arm(probe->entry));
  ASSERT_TRUE(::korvo::testing::wait_until([&] { return executor.pending() == probes.size(); }));
  EXPECT_GE(Clock::now(), base + 3ms);
  executor.run_all();
  EXPECT_EQ(log, "a b1 b2 c ");
}

// Cancellation before arming makes arming fail; while waiting it takes the entry out, and nothing
// is ever posted; after expiry it is too late. Disarming by the owner likewise.
TEST(TimerService, CancelAndDisarmInEachState) {
  TimerService timers(2);
  ManualExecutor executor;
  std::string log;

  Probe before("before", log, executor, Clock::now() + 1ms);
  EXPECT_FALSE(TimerService::cancel(before.entry));
  EXPECT_FALSE(timers.arm(before.entry));

  Probe waiting("waiting", log, executor, Clock::now() + 1h);
  ASSERT_TRUE(timers.arm(waiting.entry));
  EXPECT_TRUE(TimerService::cancel(waiting.entry));
  EXPECT_FALSE(TimerService::cancel(waiting.entry));

  Probe disarmed("disarmed", log, executor, Clock::now() + 1h);
  ASSERT_TRUE(timers.arm(disarmed.entry));
  EXPECT_TRUE(TimerService::disarm(disarmed.entry));

  Probe expired("expired", log, executor, Clock::now() + 1ms);
  ASSERT_TRUE(timers.arm(expired.entry));
  ASSERT_TRUE(::korvo::testing::wait_until([&] { return executor.pending() == 1; }));
  EXPECT_FALSE(TimerService::cancel(expired.entry));
  EXPECT_FALSE(TimerService::disarm(expired.entry));

  executor.run_all();
  EXPECT_EQ(log, "expired ");
}

// A stop from another thread at moments spread around the arming and the expiry: each entry ends
// exactly once, never armed, cancelled or posted, never two of them and never none. Under TSan this
// checks the handing over of the entry between the threads.
TEST(TimerService, CancelRacingArmingAndExpirySettlesEachEntryOnce) {
  TimerService timers(4);
  ManualExecutor executor;
  constexpr int kRounds = 2000;
  int never_armed = 0;
  int cancelled = 0;
  std::string log;
  for (int round = 0; round < kRounds; ++round) {
    Probe probe("x", log, executor, Clock::now() + std::chrono::microseconds(round % 40));
    bool won = false;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds((round * 7) % 50));
      won = TimerService::cancel(probe.entry);
    });
    const bool armed = timers.arm(probe.entry);
    stopper.join();
    if (!armed) {
      ++never_armed;
    } else if (won) {
      ++cancelled;
    } else {
      ASSERT_TRUE(::korvo::testing::wait_until([&] { return executor.pending() == 1; }));
      executor.run_all();
    }
    ASSERT_EQ(executor.pending(), 0U);
  }
  EXPECT_EQ(static_cast<int>(log.size()) / 2 + cancelled + never_armed, kRounds);
}

// An owner disarming an entry whose `fire` runs just then waits for it to return, so that it may
// free the entry afterwards; either way the entry fires at most once.
TEST(TimerService, DisarmRacingAFireWaitsForIt) {
  TimerService timers(2);
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    auto entry = std::make_unique<Fired>(Clock::now() + std::chrono::microseconds(round % 40));
    ASSERT_TRUE(timers.arm(*entry));
    std::this_thread::sleep_for(std::chrono::microseconds((round * 7) % 50));
    const bool disarmed = TimerService::disarm(*entry);
    EXPECT_EQ(entry->fired.load(), disarmed ? 0 : 1);
    entry.reset();  // ASan and TSan see a fire still running here
  }
}

// Entries still armed at shutdown never expire; cancelling or disarming them afterwards, with the
// service itself gone, is sound and posts nothing (ASan watches the orphaned shards, and the leak
// checker that the last orphan frees them).
TEST(TimerService, EntriesPendingAtShutdownAreOrphaned) {
  ManualExecutor executor;
  std::string log;
  Probe cancelled_later("cancelled", log, executor, Clock::now() + 5ms);
  Probe disarmed_later("disarmed", log, executor, Clock::now() + 5ms);
  Fired fired_later(Clock::now() + 5ms);
  Probe armed_after_stop("after", log, executor, Clock::now() + 1ms);
  {
    TimerService timers(2);
    ASSERT_TRUE(timers.arm(cancelled_later.entry));
    ASSERT_TRUE(timers.arm(disarmed_later.entry));
    ASSERT_TRUE(timers.arm(fired_later));
    timers.stop();
    ASSERT_TRUE(timers.arm(armed_after_stop.entry));  // a worker still running its last step
    timers.stop();                                    // idempotent
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(TimerService::cancel(cancelled_later.entry));
  EXPECT_FALSE(TimerService::disarm(disarmed_later.entry));
  EXPECT_FALSE(TimerService::disarm(fired_later));
  EXPECT_FALSE(TimerService::cancel(armed_after_stop.entry));
  EXPECT_EQ(executor.pending(), 0U);
  EXPECT_EQ(fired_later.fired.load(), 0);
}

}  // namespace
}  // namespace korvo::detail
