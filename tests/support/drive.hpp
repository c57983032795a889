#pragma once
// Drives a top-level task under a runtime's `block_on` with a watchdog: a task that never finishes
// (a lost wake-up) aborts the binary instead of hanging it, since nothing can unwind a thread stuck
// in `block_on`.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <korvo/runtime/runtime.hpp>
#include <thread>
#include <utility>

#include "wait_until.hpp"

namespace korvo::testing {

// Runs `task` under `block_on` on a thread of its own and rethrows what it threw.
inline void drive(Runtime& runtime, Task<void> task) {
  std::exception_ptr failure;
  std::atomic<bool> returned{false};
  std::thread driver([&] {
    try {
      runtime.block_on(std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    returned = true;
  });
  if (!wait_until([&] { return returned.load(); })) {
    std::fputs("a task driven under block_on never finished\n", stderr);
    std::abort();
  }
  driver.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvo::testing
