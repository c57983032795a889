/*
 * Puts idle workers to sleep on one futex word per worker and wakes them by changing that word
 * first. A worker calls prepare, looks for work again, then calls cancel or sleep; both end in
 * leave, which undoes the count that prepare raised. Producers read that count to skip the scan
 * when nobody sleeps.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <korvo/runtime/detail/parker.hpp>

namespace korvo::detail {
namespace {

// The kernel sleeps only if the word still equals expected, so a claim made just before the call
// is not missed. It may also return early, hence the loop in sleep.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

Parker::Parker(std::size_t workers) : slots_(std::make_unique<Slot[]>(workers)), count_(workers) {
}

void Parker::prepare(std::size_t worker) noexcept {
  // Counted before the slot reads sleeping, so a claimable slot is already included in the count.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  slots_[worker].state.store(kSleeping, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Parker::cancel(std::size_t worker) noexcept {
  leave(slots_[worker]);
}

void Parker::sleep(std::size_t worker) noexcept {
  Slot& slot = slots_[worker];
  while (slot.state.load(std::memory_order_acquire) == kSleeping) futex_wait(slot.state, kSleeping);
  leave(slot);
}

void Parker::leave(Slot& slot) noexcept {
  // A claim that raced with a cancel is simply absorbed: this worker is awake and looks for work.
  slot.state.store(kRunning, std::memory_order_relaxed);
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void Parker::notify_one() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_relaxed) == 0) return;
  // Rotates the starting slot to spread wake-ups: with 4 workers and a start of 6, the scan visits
  // 2, 3, 0, 1.
  const std::size_t start = next_victim_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < count_; ++i) {
    Slot& slot = slots_[(start + i) % count_];
    std::uint32_t expected = kSleeping;
    if (slot.state.load(std::memory_order_relaxed) == kSleeping &&
        slot.state.compare_exchange_strong(expected, kNotified, std::memory_order_acq_rel)) {
      futex_wake(slot.state);
      return;
    }
  }
}

void Parker::notify_all() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < count_; ++i) {
    slots_[i].state.store(kNotified, std::memory_order_release);
    futex_wake(slots_[i].state);
  }
}

}  // namespace korvo::detail
