#pragma once
// A lock for critical sections of a few pointer moves that one thread takes far more often than
// any other: one atomic exchange to take it and a plain store to let it go, where a mutex costs an
// atomic operation each way. A thread that finds it held spins a little, then yields, so a holder
// that was preempted (on a single core, say) gets to finish.

#include <atomic>
#include <thread>

namespace korvo::detail {

class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < kSpinsBeforeYield) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  std::atomic<bool> locked_{false};
};

}  // namespace korvo::detail
