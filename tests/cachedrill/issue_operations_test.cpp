// How a phase's operations are issued: how many are in flight at once, when each starts, and from
// when its latency counts.

#include "issue_operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <optional>
#include <string>

#include "flaky_cache.hpp"

namespace cachedrill {
namespace {

using Clock = LatencyRecorder::Clock;
using std::chrono::milliseconds;

constexpr std::int32_t kMostPeers = 1000;

// A cache whose every operation waits `pause` first, so that operations overlap, except the very
// first one after a `reset`, which waits `stall` when there is one. It counts the operations in
// flight and notes when each peer's operation started.
struct Script {
  milliseconds pause{0};
  milliseconds stall{0};
};

// What every PacedCache of a test shares.
struct Pacing {
  Script script;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> done{0};
  std::atomic<bool> stalled{false};
  std::array<Clock::time_point, kMostPeers> started{};
};
Pacing pacing;

class PacedCache {
 public:
  static void reset(Script script) {
    pacing.script = script;
    pacing.in_flight = 0;
    pacing.most_in_flight = 0;
    pacing.done = 0;
    pacing.stalled = false;
  }
  static int most_in_flight() { return pacing.most_in_flight.load(); }
  static int done() { return pacing.done.load(); }
  static Clock::time_point started(std::int32_t index) {
    return pacing.started[static_cast<std::size_t>(index)];
  }

  static korvo::Task<std::expected<PacedCache, korvo::CacheError>> create(
      std::uint32_t pool_size, std::uint32_t timeout_seconds, std::optional<std::string> url) {
    auto inner = co_await korvo::HashMapCache::create(pool_size, timeout_seconds, std::move(url));
    co_return PacedCache(std::move(*inner));
  }
  korvo::Task<korvo::PeerHandle> get(std::string_view id) const {
    co_await enter(id);
    co_return leave(co_await inner_.get(id));
  }
  korvo::Task<bool> insert(std::string id, const korvo::PeerHandle& peer) const {
    co_await enter(id);
    co_return leave(co_await inner_.insert(std::move(id), peer));
  }
  korvo::Task<korvo::PeerHandle> remove(std::string_view id) const {
    co_await enter(id);
    co_return leave(co_await inner_.remove(id));
  }

 private:
  explicit PacedCache(korvo::HashMapCache inner) : inner_(std::move(inner)) {}

  static korvo::Task<void> enter(std::string_view id) {
    std::int32_t index = 0;
    std::from_chars(id.data() + 5, id.data() + id.size(), index);  // after "mock_"
    // Each index runs once per phase, and the test reads these after joining the phase.
    pacing.started[static_cast<std::size_t>(index)] = Clock::now();
    const int now = pacing.in_flight.fetch_add(1) + 1;
    int most = pacing.most_in_flight.load();
    while (now > most && !pacing.most_in_flight.compare_exchange_weak(most, now)) {
    }
    const bool stalls = pacing.script.stall > milliseconds(0) && !pacing.stalled.exchange(true);
    co_await korvo::sleep_for(stalls ? pacing.script.stall : pacing.script.pause);
  }
  template <class T>
  static T leave(T result) {
    pacing.in_flight.fetch_sub(1);
    pacing.done.fetch_add(1);
    return result;
  }

  korvo::HashMapCache inner_;
};

static_assert(korvo::PeerCache<PacedCache>);

const DrillPhase<PacedCache>& insert_phase = kDrillPhases<PacedCache>[0];

struct Issued {
  PhaseFailures failures;
  LatencyHistogram latency;  // empty unless recorded
  Clock::time_point before;  // just before the phase was issued
  Clock::duration elapsed{};
};

// One Insert phase of `plan` on a PacedCache that follows `script`, on a runtime of 2 workers.
Issued issue(IssuePlan plan, Script script, bool record = false) {
  PacedCache::reset(script);
  auto runtime = korvo::Runtime::build(2);
  EXPECT_TRUE(runtime.has_value());
  plan.timed = record;
  Issued issued;
  (*runtime)->block_on([&]() -> korvo::Task<void> {
    auto cache = co_await PacedCache::create(1, 60, std::nullopt);
    issued.before = Clock::now();
    issued.failures = co_await issue_operations(insert_phase, *cache, plan);
    issued.elapsed = Clock::now() - issued.before;
  }());
  if (record) issued.latency = phase_latencies.take();
  EXPECT_EQ(PacedCache::done(), plan.peer_count);
  EXPECT_EQ(issued.failures.failed, 0U);
  return issued;
}

// Every operation pauses 2 ms, long enough for the tasks to catch up with each other: the number in
// flight reaches the bound and never passes it, with a schedule too.
TEST(IssueOperations, ConcurrencyBoundsTheOperationsInFlight) {
  struct Case {
    std::int32_t concurrency;
    std::int32_t rate;
  };
  for (const auto& [concurrency, rate] :
       {Case{1, 0}, Case{3, 0}, Case{8, 0}, Case{3, 20'000}, Case{60, 0}}) {
    issue({.peer_count = 40, .concurrency = concurrency, .rate = rate}, {.pause = milliseconds(2)});
    EXPECT_EQ(PacedCache::most_in_flight(), std::min(concurrency, 40))
        << concurrency << " at rate " << rate;
  }
}

// Without a bound, every peer's operation is under way at once, as one task per peer spawned
// together makes them; with a schedule, as many as the schedule starts while the others pause.
TEST(IssueOperations, WithoutABoundEveryOperationIsInFlightAtOnce) {
  issue({.peer_count = 40}, {.pause = milliseconds(50)});
  EXPECT_EQ(PacedCache::most_in_flight(), 40);
  issue({.peer_count = 40, .rate = 10'000}, {.pause = milliseconds(50)});
  EXPECT_EQ(PacedCache::most_in_flight(), 40);
}

// With a rate, operation k starts no earlier than k / rate after the phase began, however many
// tasks could start it sooner; so 50 operations at 1000 per second take at least 49 ms.
TEST(IssueOperations, ARateStartsEachOperationNoEarlierThanItsPlaceInTheSchedule) {
  constexpr std::int32_t kPeers = 50;
  for (const std::int32_t concurrency : {0, 4}) {
    const Issued issued =
        issue({.peer_count = kPeers, .concurrency = concurrency, .rate = 1000}, {});
    for (std::int32_t index = 0; index < kPeers; ++index) {
      EXPECT_GE(PacedCache::started(index), issued.before + milliseconds(index))
          << index << " with concurrency " << concurrency;
    }
    EXPECT_GE(issued.elapsed, milliseconds(kPeers - 1));
  }
}

// One operation stalls 60 ms; one at a time, at 1000 per second, that holds back the 59 after it.
// Measured from their scheduled starts, each of the 30 after the stalled one waits at least 30 ms,
// and with it, 31 of 100 operations: the 90th percentile shows the stall. Measured from its own
// start, as a closed loop does, each of those waits nothing: only the maximum shows the stall.
TEST(IssueOperations, WithARateAStallShowsInThePercentiles) {
  const Script stall_once{.stall = milliseconds(60)};
  const IssuePlan plan{.peer_count = 100, .concurrency = 1, .rate = 1000};
  const Issued open_loop = issue(plan, stall_once, true);
  const LatencyHistogram& from_schedule = open_loop.latency;
  EXPECT_EQ(from_schedule.count(), 100U);
  EXPECT_GE(from_schedule.at_percentile(90), milliseconds(30));
  EXPECT_GE(from_schedule.max(), milliseconds(60));

  const Issued closed_loop = issue({.peer_count = 100, .concurrency = 1}, stall_once, true);
  const LatencyHistogram& from_own_start = closed_loop.latency;
  EXPECT_EQ(from_own_start.count(), 100U);
  EXPECT_LT(from_own_start.at_percentile(90), milliseconds(30));
  EXPECT_GE(from_own_start.max(), milliseconds(60));
}

// Without a schedule and without a bound, each operation's latency counts from its own start.
TEST(IssueOperations, EveryOperationIsRecordedOnce) {
  const Issued issued = issue({.peer_count = 200}, {.pause = milliseconds(1)}, true);
  const LatencyHistogram& latency = issued.latency;
  EXPECT_EQ(latency.count(), 200U);
  EXPECT_GE(latency.at_percentile(0), milliseconds(1));
}

// A failed operation's latency counts too: a timeout is a latency a user waited through.
TEST(IssueOperations, FailedOperationsAreTimedToo) {
  for (const std::int32_t concurrency : {0, 3}) {
    auto runtime = korvo::Runtime::build(2, korvo::TaskFailureReports::kNone);
    ASSERT_TRUE(runtime.has_value());
    const PhaseFailures failures = (*runtime)->block_on([&]() -> korvo::Task<PhaseFailures> {
      auto cache = co_await korvo::testing::FlakyCache::create(1, 60, "10");
      co_return co_await issue_operations(kDrillPhases<korvo::testing::FlakyCache>[1], *cache, {
        .peer_count = 1000, .concurrency = concurrency, .timed = true
      });
    }());
    EXPECT_EQ(failures.failed, 100U) << concurrency;
    EXPECT_EQ(phase_latencies.take().count(), 1000U) << concurrency;
  }
}

}  // namespace
}  // namespace cachedrill
