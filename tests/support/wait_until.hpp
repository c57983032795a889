#pragma once
// Bounded waiting for tests: a lost wake-up or a task that never runs fails the test within the
// watchdog's time instead of hanging it.

#include <chrono>
#include <thread>

namespace korvo::testing {

inline constexpr std::chrono::seconds kWatchdog{20};

// Polls `done` until it holds or `limit` passes; returns whether it held.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = kWatchdog) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace korvo::testing
