#include <cassert>
#include <korvo/runtime/rw_lock.hpp>

namespace korvo {

AsyncRwLock::~AsyncRwLock() {
  assert(head_ == nullptr && "lock destroyed with waiters");
  assert(state_.load(std::memory_order_relaxed) == 0 && "lock destroyed while held");
}

bool AsyncRwLock::enqueue(Waiter& waiter) noexcept {
  assert(waiter.home != nullptr && "lock awaited outside any executor");
  std::lock_guard lock(mutex_);
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    const bool free_for_us = waiter.exclusive ? state == 0 : (state & (kWriter | kWaiters)) == 0;
    const std::uint64_t next =
        free_for_us ? (waiter.exclusive ? kWriter : state + kReader) : (state | kWaiters);
    if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
      if (free_for_us) return false;
      break;
    }
  }
  waiter.prev = tail_;
  waiter.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &waiter;
  } else {
    head_ = &waiter;
  }
  tail_ = &waiter;
  waiter.state.store(WaiterState::kQueued, std::memory_order_relaxed);
  return true;
}

void AsyncRwLock::unlink_locked(Waiter& waiter) noexcept {
  (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
  (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
  waiter.prev = waiter.next = nullptr;
}

AsyncRwLock::Waiter* AsyncRwLock::grant_front_locked() noexcept {
  const std::uint64_t snapshot = state_.load(std::memory_order_acquire);
  bool writer = (snapshot & kWriter) != 0;
  std::uint64_t granted_readers = 0;
  Waiter* granted = nullptr;
  Waiter** granted_tail = &granted;
  // Holders can only leave while we decide (a reader releasing concurrently); nobody can join,
  // since the waiters bit is set. So a decision taken on the snapshot stays valid.
  while (head_ != nullptr) {
    Waiter& front = *head_;
    if (front.exclusive) {
      if (writer || granted_readers != 0 || (snapshot >> 2) != 0) break;
      writer = true;
    } else if (writer) {
      break;
    } else {
      ++granted_readers;
    }
    unlink_locked(front);
    front.state.store(WaiterState::kGranted, std::memory_order_relaxed);
    *granted_tail = &front;
    granted_tail = &front.next;
    if (front.exclusive) break;
  }
  const std::uint64_t added =
      granted_readers * kReader + (writer && (snapshot & kWriter) == 0 ? kWriter : 0);
  const std::uint64_t waiters = head_ != nullptr ? kWaiters : 0;
  std::uint64_t state = snapshot;
  while (!state_.compare_exchange_weak(state, ((state & ~kWaiters) + added) | waiters,
                                       std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
  return granted;
}

void AsyncRwLock::post_granted(Waiter* granted) noexcept {
  while (granted != nullptr) {
    Waiter* next = granted->next;
    granted->home->post(granted->node);
    granted = next;
  }
}

void AsyncRwLock::grant_after_release() noexcept {
  Waiter* granted = nullptr;
  {
    std::lock_guard lock(mutex_);
    granted = grant_front_locked();
  }
  post_granted(granted);
}

void AsyncRwLock::withdraw(Waiter& waiter) noexcept {
  Waiter* granted = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (waiter.state.load(std::memory_order_relaxed) != WaiterState::kQueued) return;
    unlink_locked(waiter);
    waiter.state.store(WaiterState::kIdle, std::memory_order_relaxed);
    // The withdrawn request may have been what held the others back.
    granted = grant_front_locked();
  }
  post_granted(granted);
}

}  // namespace korvo
