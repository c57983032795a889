#include "latency_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace cachedrill {
namespace {

using std::chrono::microseconds;
using std::chrono::steady_clock;

// Anchored, the clock tells steady_clock's time, and its durations are steady_clock's, to well
// within what a latency is reported to (0.1%).
TEST(LatencyClock, TellsSteadyClocksTimeOnceAnchored) {
  LatencyClock::anchor();
  LatencyClock::anchor();
  for (int round = 0; round < 3; ++round) {
    const auto steady_start = steady_clock::now();
    const auto start = LatencyClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto end = LatencyClock::now();
    const auto steady_end = steady_clock::now();
    const auto clock_took = std::chrono::duration<double>(end - start).count();
    const auto steady_took = std::chrono::duration<double>(steady_end - steady_start).count();
    // Give or take a few microseconds for the readings themselves.
    EXPECT_NEAR(clock_took, steady_took, steady_took * 0.001 + 5e-6) << round;
    EXPECT_LT(std::chrono::abs(end - steady_clock::now()), microseconds(200)) << round;
  }
}

TEST(LatencyClock, NeverRunsBackwardsOnAThread) {
  LatencyClock::anchor();
  auto last = LatencyClock::now();
  for (int i = 0; i < 100'000; ++i) {
    const auto now = LatencyClock::now();
    ASSERT_GE(now, last) << i;
    last = now;
  }
}

}  // namespace
}  // namespace cachedrill
