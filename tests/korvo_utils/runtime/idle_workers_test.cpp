#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <korvo/runtime/detail/idle_workers.hpp>
#include <utility>

namespace korvo::detail {
namespace {

// Sleeps on `worker`'s slot on another thread; true when the sleep ended within a second (the slot
// had been claimed). A stuck sleeper is released with notify_all so the test can end.
bool sleep_returns_promptly(IdleWorkers& parker, std::size_t worker) {
  auto sleeper = std::async(std::launch::async, [&] { parker.sleep(worker); });
  if (sleeper.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return true;
  parker.notify_all();
  sleeper.wait();
  return false;
}

// A claim that lands on a worker which then finds work and cancels its sleep is absorbed; it must
// not keep later notifications from waking the workers that do go to sleep.
TEST(IdleWorkers, AClaimAbsorbedByACancelDoesNotSilenceLaterNotifications) {
  IdleWorkers parker(2);
  parker.prepare(0);
  parker.notify_one();            // claims worker 0 ...
  ASSERT_TRUE(parker.cancel(0));  // ... which had found work anyway: it searches, as woken to
  parker.end_search(false);

  parker.prepare(0);
  parker.notify_one();
  EXPECT_TRUE(sleep_returns_promptly(parker, 0));
  parker.end_search(false);
  parker.prepare(1);
  parker.notify_one();
  EXPECT_TRUE(sleep_returns_promptly(parker, 1));
}

TEST(IdleWorkers, NotifyWithNobodyAsleepIsNotRemembered) {
  IdleWorkers parker(1);
  parker.notify_one();
  parker.prepare(0);
  EXPECT_FALSE(sleep_returns_promptly(parker, 0));
}

// Half the workers search at most, never none and never more than the bound; a searcher that
// stops makes room for another.
TEST(IdleWorkers, BoundsTheSearchers) {
  for (const auto& [workers, most] : {std::pair<std::size_t, std::size_t>{1, 1},
                                      {2, 1},
                                      {3, 1},
                                      {4, 2},
                                      {64, IdleWorkers::kMostSearching}}) {
    IdleWorkers idle(workers);
    std::size_t admitted = 0;
    while (admitted <= workers && idle.begin_search()) ++admitted;
    EXPECT_EQ(admitted, most) << workers << " workers";
    idle.end_search(false);
    EXPECT_TRUE(idle.begin_search()) << workers << " workers";
  }
}

// The last searcher to find work wakes a sleeper to take its place; one that finds none, or that
// leaves others searching, wakes nobody.
TEST(IdleWorkers, OnlyTheLastSearcherToFindWorkWakesASleeper) {
  IdleWorkers idle(4);
  idle.prepare(3);
  ASSERT_TRUE(idle.begin_search());
  ASSERT_TRUE(idle.begin_search());
  idle.end_search(true);   // another still searches
  idle.end_search(false);  // the last, but found nothing
  EXPECT_FALSE(sleep_returns_promptly(idle, 3));

  idle.prepare(3);
  ASSERT_TRUE(idle.begin_search());
  idle.end_search(true);
  EXPECT_TRUE(sleep_returns_promptly(idle, 3));
}

// A sleeper is woken to search, counted as a searcher from its wake-up until it ends that search:
// producers wake nobody else meanwhile. A wake-up by notify_all is not one to search.
TEST(IdleWorkers, AWokenSleeperCountsAsSearchingUntilItEndsItsSearch) {
  IdleWorkers idle(3);
  idle.prepare(0);
  idle.prepare(1);
  idle.notify_one();           // claims worker 0 ...
  EXPECT_TRUE(idle.sleep(0));  // ... which returns at once, to search
  idle.notify_one();
  EXPECT_FALSE(sleep_returns_promptly(idle, 1));
  idle.end_search(false);
  idle.prepare(1);
  idle.notify_one();
  EXPECT_TRUE(sleep_returns_promptly(idle, 1));

  idle.prepare(2);
  idle.notify_all();
  EXPECT_FALSE(idle.sleep(2));
}

// While someone searches, a producer leaves the sleepers alone.
TEST(IdleWorkers, ProducersWakeNobodyWhileSomeoneSearches) {
  IdleWorkers idle(2);
  idle.prepare(1);
  ASSERT_TRUE(idle.begin_search());
  idle.notify_one();
  EXPECT_FALSE(sleep_returns_promptly(idle, 1));
  idle.prepare(1);
  idle.end_search(false);
  idle.notify_one();
  EXPECT_TRUE(sleep_returns_promptly(idle, 1));
}

}  // namespace
}  // namespace korvo::detail
