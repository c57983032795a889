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

// The record of a request whose token can stop. Its callback is destroyed with it, and
// `~stop_callback` waits for a callback running on another thread, so the callback may use the
// record throughout; it is therefore never freed under `mutex_`, which the callback takes.
template <class Sync>
struct BasicAsyncRwLock<Sync>::CancellableWaiter : Waiter {
  struct Cancel {
    BasicAsyncRwLock* lock;
    CancellableWaiter* waiter;
    void operator()() const noexcept { lock->cancel(*waiter); }
  };
  CancellableWaiter(BasicAsyncRwLock& lock, const std::stop_token& stop, bool& cancelled_out)
      : Waiter(true), cancelled(&cancelled_out), callback(stop, Cancel{&lock, this}) {}

  bool* cancelled;         // the awaiting frame's flag, written only while the request is queued
  bool stop_seen = false;  // the stop came before the request was queued
  // Last: it may run its callback as it is constructed, and the callback reads the members above.
  typename Sync::template StopCallback<Cancel> callback;
};

template <class Sync>
void BasicAsyncRwLock<Sync>::free_record(Waiter* waiter) noexcept {
  if (waiter->cancellable) {
    delete static_cast<CancellableWaiter*>(waiter);
  } else {
    delete waiter;
  }
}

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
bool BasicAsyncRwLock<Sync>::enqueue(std::coroutine_handle<> waiter, bool exclusive, Waiter*& slot,
                                     StopRequest* stop) {
  struct Free {
    void operator()(Waiter* record) const noexcept { free_record(record); }
  };
  // Allocated before the mutex is taken, so that the critical section stays short, and so that a
  // callback run at once (the stop came since `await_ready`) can take the mutex. A record not
  // queued is freed after the mutex is released.
  std::unique_ptr<Waiter, Free> record(
      stop != nullptr && stop->token.stop_possible()
          ? new CancellableWaiter(*this, stop->token, stop->cancelled)
          : new Waiter());
  record->handle = waiter;
  record->run_hook = &run_granted;
  record->home = current_executor();
  record->exclusive = exclusive;
  assert(record->home != nullptr && "lock awaited outside any executor");
  record->home_lifetime = record->home->lifetime();

  std::lock_guard lock(mutex_);
  if (record->cancellable && static_cast<CancellableWaiter&>(*record).stop_seen) {
    stop->cancelled = true;
    return false;
  }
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
auto BasicAsyncRwLock<Sync>::withdraw_locked(Waiter& waiter) noexcept -> Waiter* {
  unlink_locked(waiter);
  // The withdrawn request may have been what held the others back.
  return grant_front_locked();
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
void BasicAsyncRwLock<Sync>::post_granted(Waiter* granted, bool from_a_stop) noexcept {
  while (granted != nullptr) {
    // Read before posting: once posted, the record may run and be freed at any moment.
    Waiter* next = granted->next_waiter;
    if (from_a_stop) {
      detail::post_unless_gone(*granted->home, granted->home_lifetime, *granted, true);
    } else {
      granted->home->post_handoff(*granted);
    }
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
  free_record(waiter);
  // An abandoned request has passed its grant on already; its frame is gone. A cancelled one
  // resumes to throw: its frame's flag is set.
  if (previous != WaiterState::kAbandoned) handle.resume();
}

template <class Sync>
void BasicAsyncRwLock<Sync>::cancel(CancellableWaiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  // Granted, resumed or abandoned first: the stop is too late and changes nothing.
  if (waiter.state.load(std::memory_order_relaxed) != WaiterState::kQueued) return;
  if (waiter.prev == nullptr && head_ != &waiter) {
    waiter.stop_seen = true;  // not queued yet: `enqueue` gives up under this mutex
    return;
  }
  // Queued, so the frame is suspended and nobody else can resume it.
  *waiter.cancelled = true;
  waiter.state.store(WaiterState::kCancelled, std::memory_order_relaxed);
  Waiter* granted = withdraw_locked(waiter);
  // Posted under the mutex, as grants are, so that abandonment finds it in its executor's queue.
  // After the runtime is gone, neither is posted: their coroutines stay suspended for ever, as the
  // pool left them.
  detail::post_unless_gone(*waiter.home, waiter.home_lifetime, waiter, false);
  post_granted(granted, true);
}

template <class Sync>
void BasicAsyncRwLock<Sync>::abandon(Waiter& waiter) noexcept {
  const bool exclusive = waiter.exclusive;
  {
    std::unique_lock lock(mutex_);
    if (waiter.state.load(std::memory_order_relaxed) == WaiterState::kQueued) {
      // A stop callback that waits for the mutex meanwhile finds it abandoned and leaves it alone.
      waiter.state.store(WaiterState::kAbandoned, std::memory_order_relaxed);
      post_granted(withdraw_locked(waiter));
      lock.unlock();
      free_record(&waiter);  // may wait for that callback, which needs the mutex
      return;
    }
  }
  // Granted or cancelled, and so posted (both are posted under the mutex), not yet resumed: the
  // executor holds the record and frees it when it gets there. A lock we were given goes on to the
  // next request at once.
  const WaiterState previous =
      waiter.state.exchange(WaiterState::kAbandoned, std::memory_order_acq_rel);
  assert((previous == WaiterState::kGranted || previous == WaiterState::kCancelled) &&
         "request abandoned while it was being resumed");
  if (previous != WaiterState::kGranted) return;
  if (exclusive) {
    unlock();
  } else {
    unlock_shared();
  }
}

}  // namespace korvo
