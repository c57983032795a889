#include "runtime/parker.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace korvo::detail {
namespace {

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

std::uint32_t Parker::prepare() noexcept {
  const std::uint32_t token = epoch_.load(std::memory_order_acquire);
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return token;
}

void Parker::cancel() noexcept {
  leave();
}

void Parker::sleep(std::uint32_t token) noexcept {
  // Returns at once if a wake-up bumped the epoch since `prepare`.
  futex_wait(epoch_, token);
  leave();
}

void Parker::leave() noexcept {
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  // Whoever leaves clears the in-flight flag, so a wake-up that found nobody asleep cannot block
  // later ones. At worst this lets one extra wake-up through.
  waking_.store(false, std::memory_order_relaxed);
}

void Parker::notify_one() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_relaxed) == 0) return;
  if (waking_.exchange(true, std::memory_order_acq_rel)) return;
  epoch_.fetch_add(1, std::memory_order_release);
  futex_wake(epoch_, 1);
}

void Parker::notify_all() noexcept {
  epoch_.fetch_add(1, std::memory_order_release);
  futex_wake(epoch_, INT_MAX);
}

}  // namespace korvo::detail
