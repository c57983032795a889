#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <korvo/runtime/detail/parker.hpp>

namespace korvo::detail {
namespace {

// Sleeps on `worker`'s slot on another thread; true when the sleep ended within a second (the slot
// had been claimed). A stuck sleeper is released with notify_all so the test can end.
bool sleep_returns_promptly(Parker& parker, std::size_t worker) {
  auto sleeper = std::async(std::launch::async, [&] { parker.sleep(worker); });
  if (sleeper.wait_for(std::chrono::seconds(1)) == std::future_status::ready) return true;
  parker.notify_all();
  sleeper.wait();
  return false;
}

// A claim that lands on a worker which then finds work and cancels its sleep is absorbed; it must
// not keep later notifications from waking the workers that do go to sleep.
TEST(Parker, AClaimAbsorbedByACancelDoesNotSilenceLaterNotifications) {
  Parker parker(2);
  parker.prepare(0);
  parker.notify_one();  // claims worker 0 ...
  parker.cancel(0);     // ... which had found work anyway

  parker.prepare(0);
  parker.prepare(1);
  parker.notify_one();
  parker.notify_one();
  EXPECT_TRUE(sleep_returns_promptly(parker, 0));
  EXPECT_TRUE(sleep_returns_promptly(parker, 1));
}

TEST(Parker, NotifyWithNobodyAsleepIsNotRemembered) {
  Parker parker(1);
  parker.notify_one();
  parker.prepare(0);
  EXPECT_FALSE(sleep_returns_promptly(parker, 0));
}

}  // namespace
}  // namespace korvo::detail
