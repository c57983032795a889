#pragma once
// The out-of-line part of `BasicAsyncRwLock`: the queue, grants and abandonment. Included where the
// lock is instantiated (rw_lock.cpp for the production policy, the interleaving checker for its
// own).

#include <algorithm>
#include <cassert>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <memory>

namespace korvo {

template <class Sync>
BasicAsyncRwLock<Sync>::~BasicAsyncRwLock() {
  assert(head_ == nullptr && "lock destroyed with waiters");
  assert(state_.load(std::memory_order_relaxed) == 0 && slots_empty() &&
         "lock destroyed while held");
}

template <class Sync>
bool BasicAsyncRwLock<Sync>::slots_empty() const noexcept {
  return std::all_of(reader_slots_.begin(), reader_slots_.end(), [](const ReaderSlot& slot) {
    return slot.readers.load(std::memory_order_seq_cst) == 0;
  });
}

template <class Sync>
bool BasicAsyncRwLock<Sync>::enqueue(std::coroutine_handle<> waiter, bool exclusive,
                                     Waiter*& slot) {
  // Allocated before the mutex is taken, so that the critical section stays short.
  auto record = std::make_unique<Waiter>();
  record->handle = waiter;
  record->run_hook = &run_granted;
  record->home = current_executor();
  record->exclusive = exclusive;
  assert(record->home != nullptr && "lock awaited outside any executor");

  std::lock_guard lock(mutex_);
  if (exclusive) {
    // Announce first, so that readers entering their slots from now on step back; then the slots
    // can only empty.
    const std::uint64_t before = state_.fetch_or(kWaiters, std::memory_order_seq_cst);
    if (head_ == nullptr && (before & ~kWaiters) == 0 && slots_empty()) {
      // Nobody holds the lock and nobody can take it meanwhile: the waiters bit keeps new readers
      // out of their slots and writers out of the fast path.
      state_.store(kWriter, std::memory_order_seq_cst);
      return false;
    }
  } else {
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    for (;;) {
      const bool free_for_us = (state & (kWriter | kWaiters)) == 0;
      const std::uint64_t next = free_for_us ? state + kReader : (state | kWaiters);
      if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
        if (free_for_us) return false;
        break;
      }
    }
  }
  Waiter& queued = *record.release();
  queued.prev = tail_;
  (tail_ != nullptr ? tail_->next_waiter : head_) = &queued;
  tail_ = &queued;
  // Published before the mutex is released: from then on a grant may resume the waiter.
  slot = &queued;
  detail::note_contended_wait();
  return true;
}

template <class Sync>
void BasicAsyncRwLock<Sync>::unlink_locked(Waiter& waiter) noexcept {
  (waiter.prev != nullptr ? waiter.prev->next_waiter : head_) = waiter.next_waiter;
  (waiter.next_waiter != nullptr ? waiter.next_waiter->prev : tail_) = waiter.prev;
  waiter.prev = waiter.next_waiter = nullptr;
}

template <class Sync>
auto BasicAsyncRwLock<Sync>::grant_front_locked() noexcept -> Waiter* {
  const std::uint64_t snapshot = state_.load(std::memory_order_acquire);
  bool writer = (snapshot & kWriter) != 0;
  std::uint64_t granted_readers = 0;
  Waiter* granted = nullptr;
  Waiter** granted_tail = &granted;
  // Holders can only leave while we decide (a reader releasing concurrently); nobody can join,
  // since the waiters bit is set (a reader entering its slot sees it and steps back, then comes
  // here itself). So a decision taken on the snapshot and the slots stays valid.
  while (head_ != nullptr) {
    Waiter& front = *head_;
    if (front.exclusive) {
      if (writer || granted_readers != 0 || (snapshot >> 2) != 0 || !slots_empty()) break;
      writer = true;
    } else if (writer) {
      break;
    } else {
      ++granted_readers;
    }
    unlink_locked(front);
    front.state.store(WaiterState::kGranted, std::memory_order_relaxed);
    *granted_tail = &front;
    granted_tail = &front.next_waiter;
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

template <class Sync>
void BasicAsyncRwLock<Sync>::post_granted(Waiter* granted) noexcept {
  while (granted != nullptr) {
    // Read before posting: once posted, the record may run and be freed at any moment.
    Waiter* next = granted->next_waiter;
    granted->home->post_handoff(*granted);
    granted = next;
  }
}

template <class Sync>
void BasicAsyncRwLock<Sync>::grant_after_release() noexcept {
  std::lock_guard lock(mutex_);
  post_granted(grant_front_locked());
}

template <class Sync>
void BasicAsyncRwLock<Sync>::run_granted(ScheduleNode& node) noexcept {
  auto* waiter = static_cast<Waiter*>(&node);
  const std::coroutine_handle<> handle = waiter->handle;
  const WaiterState previous =
      waiter->state.exchange(WaiterState::kResumed, std::memory_order_acq_rel);
  delete waiter;
  // An abandoned request has passed its grant on already; its frame is gone.
  if (previous != WaiterState::kAbandoned) handle.resume();
}

template <class Sync>
void BasicAsyncRwLock<Sync>::abandon(Waiter& waiter) noexcept {
  const bool exclusive = waiter.exclusive;
  {
    std::lock_guard lock(mutex_);
    if (waiter.state.load(std::memory_order_relaxed) == WaiterState::kQueued) {
      unlink_locked(waiter);
      delete &waiter;
      // The withdrawn request may have been what held the others back.
      post_granted(grant_front_locked());
      return;
    }
  }
  // Granted, and so posted (grants are posted under the mutex), not yet resumed: the executor holds
  // the record and frees it when it gets there. The lock we were given goes on to the next request
  // at once.
  [[maybe_unused]] const WaiterState previous =
      waiter.state.exchange(WaiterState::kAbandoned, std::memory_order_acq_rel);
  assert(previous == WaiterState::kGranted && "request abandoned while it was being resumed");
  if (exclusive) {
    unlock();
  } else {
    unlock_shared();
  }
}

}  // namespace korvo
