#pragma once
// A fair asynchronous reader-writer lock for tasks.
//
// Contract:
// - `co_await lock.lock_shared()` and `co_await lock.lock()` yield a guard holding the lock in
//   shared or exclusive mode. Many shared holders, or one exclusive holder, at a time.
// - Fair: requests are granted in arrival order. Once any request waits, every later request waits
//   behind it, shared ones included, so a stream of readers cannot starve a writer. When the front
//   of the queue is a run of consecutive shared requests, the whole run is granted together.
// - Waiting never blocks a thread: the waiter's coroutine is suspended and, once granted, posted to
//   the executor it was running on when it suspended, as a hand-off (`Executor::post_handoff`; on
//   the worker pool it goes to the first worker while that one is awake, else to the releasing
//   worker's run-next slot). It is never resumed inline inside an unlock.
// - Uncontended acquisition completes without suspending, allocating or taking a mutex. A request
//   that has to wait allocates one small waiter record, which lives until the grant has run.
// - Readers that arrive while nothing waits count themselves in one of several reader slots, each
//   on a cache line of its own and picked per thread, so readers on different threads do not take
//   turns writing one line. A writer announces itself before it looks at the slots, and a reader
//   looks for a writer after it has counted itself, so at least one of the two sees the other: the
//   reader steps back and queues, or the writer waits for the slots to empty. The last reader out
//   of a slot hands the lock on to a waiting writer.
// - `try_lock` may fail while a reader is stepping back; the awaitable never does.
// - Unlocking is synchronous and noexcept, from any thread: the lock has no thread affinity, and a
//   task that resumed on another worker unlocks there.
// - Cancellation: `lock(stop)` and `lock_shared(stop)` take a `std::stop_token`. A stop requested
//   while the request is queued withdraws it (whoever it held back is granted) and posts the waiter
//   to its executor from the thread that requested the stop, never resuming it inline; there its
//   `co_await` throws `korvo::OperationCancelled`. A stop already requested when the wait starts
//   wins even over a free lock: the `co_await` throws without suspending or queuing. A request
//   granted before its stop took effect completes holding the lock; a stop after that does nothing
//   to the guard, which the task releases by unwinding from whatever later wait throws. `lock()`
//   and `lock_shared()` without a token are the waits as they were; with a token that cannot stop
//   nothing is registered, and a wait costs only a test of the token more. A stop requested after
//   the runtime is gone (its pool left the waiter suspended) withdraws the request and posts
//   nothing: the pool announces its end (`detail::LiveExecutor`), and a stop posts only to an
//   executor still there.
// - Abandonment (destroying the frame of a coroutine suspended in `co_await lock.lock()` or
//   `lock_shared()`) is sound only where no other thread can resume that coroutine meanwhile: on a
//   single-threaded executor, from its own thread between steps (a task driven by `block_on`, a
//   test's executor). There a queued request is withdrawn (and whoever it held back is granted); a
//   request granted but not yet resumed passes the lock on at once, and its record is freed when
//   the executor runs it (a `block_on` driver runs whatever was posted to it before it returns); a
//   cancelled one is likewise freed there without resuming. On the worker pool no thread is such a
//   place: a grant posted to one worker may be stolen and resumed by another at any moment, so a
//   task there must not be destroyed while it waits. To give up on a request from anywhere, cancel
//   it through its stop token and let the task unwind.
//   A holder's guard releases the lock wherever its frame is destroyed.
// - Not re-entrant: a task that holds the lock in shared mode and requests it again can deadlock
//   behind a waiting writer.
// - Destroying the lock while it is held or awaited is undefined.

#include <array>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/thread_ordinal.hpp>
#include <korvo/runtime/executor.hpp>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace korvo {

// Where the lock takes its atomics, its mutex, its stop callbacks and the calling thread's reader
// slot from. A test build swaps in a policy whose every atomic step and mutex operation yields to a
// scheduler that enumerates interleavings; the code under test stays this one.
struct StdSync {
  template <class T>
  using Atomic = std::atomic<T>;
  using Mutex = std::mutex;
  template <class Callback>
  using StopCallback = std::stop_callback<Callback>;
  static constexpr std::size_t kReaderSlots = 8;
  // Threads take reader slots in turn, as they first read.
  static std::size_t reader_slot() noexcept { return detail::thread_ordinal(); }
};

template <class Sync>
class BasicAsyncRwLock {
  struct Waiter;
  struct CancellableWaiter;

 public:
  struct ReaderSlot;

  template <bool Exclusive>
  class [[nodiscard]] Guard {
   public:
    Guard() noexcept = default;
    // A shared guard from a reader slot names its slot; one granted by the queue has none.
    explicit Guard(BasicAsyncRwLock* lock, ReaderSlot* slot = nullptr) noexcept
        : lock_(lock), slot_(slot) {}
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), slot_(std::exchange(other.slot_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return lock_ != nullptr; }
    void unlock() noexcept {
      if (lock_ == nullptr) return;
      BasicAsyncRwLock* lock = std::exchange(lock_, nullptr);
      if constexpr (Exclusive) {
        lock->unlock();
      } else if (ReaderSlot* slot = std::exchange(slot_, nullptr)) {
        lock->leave_reader_slot(*slot);
      } else {
        lock->unlock_shared();
      }
    }

   private:
    BasicAsyncRwLock* lock_ = nullptr;
    ReaderSlot* slot_ = nullptr;
  };
  using SharedGuard = Guard<false>;
  using ExclusiveGuard = Guard<true>;

  // What `co_await` takes; one that carries a stop token is a type of its own, so that waits
  // without one compile to what they did before cancellation existed.
  template <bool Exclusive, bool Cancellable = false>
  class [[nodiscard]] Acquisition;

  BasicAsyncRwLock() noexcept = default;
  BasicAsyncRwLock(const BasicAsyncRwLock&) = delete;
  BasicAsyncRwLock& operator=(const BasicAsyncRwLock&) = delete;
  ~BasicAsyncRwLock();

  // The `co_await` throws `OperationCancelled` if `stop` is requested before the lock is granted.
  // Without a token (an overload rather than a default argument, so that such a wait carries no
  // token at all) the request cannot be cancelled.
  Acquisition<false> lock_shared() noexcept;
  Acquisition<false, true> lock_shared(std::stop_token stop) noexcept;
  Acquisition<true> lock() noexcept;
  Acquisition<true, true> lock(std::stop_token stop) noexcept;

  // Shared holders taken with `try_lock_shared` are counted centrally, not in a reader slot.
  bool try_lock_shared() noexcept;
  bool try_lock() noexcept;
  void unlock_shared() noexcept;
  void unlock() noexcept;

  struct alignas(64) ReaderSlot {
    typename Sync::template Atomic<std::uint64_t> readers{0};
  };

 private:
  enum class WaiterState : std::uint8_t { kQueued, kGranted, kCancelled, kAbandoned, kResumed };
  // Lives on the heap, not in the waiting frame: once granted it sits in an executor queue, and it
  // must stay valid there even if the frame that asked for it is destroyed first. A request whose
  // token can stop gets the larger `CancellableWaiter`, which carries the stop callback.
  struct Waiter : ScheduleNode {
    explicit Waiter(bool with_callback = false) noexcept : cancellable(with_callback) {}
    Executor* home = nullptr;
    std::uint64_t home_lifetime = 0;  // see `Executor::lifetime`
    Waiter* prev = nullptr;
    Waiter* next_waiter = nullptr;
    bool exclusive = false;
    const bool cancellable;
    typename Sync::template Atomic<WaiterState> state{WaiterState::kQueued};
  };

  // State word: the exclusive bit, the "queue not empty" bit, and the count of shared holders
  // granted by the queue or by `try_lock_shared` above them.
  static constexpr std::uint64_t kWriter = 1;
  static constexpr std::uint64_t kWaiters = 2;
  static constexpr std::uint64_t kReader = 4;
  static constexpr std::size_t kReaderSlots = Sync::kReaderSlots;

  // Counts the calling thread in its reader slot if no writer holds or waits, and returns the slot;
  // otherwise steps back and returns nullptr.
  ReaderSlot* enter_reader_slot() noexcept;
  void leave_reader_slot(ReaderSlot& slot) noexcept;
  bool slots_empty() const noexcept;

  // A cancellable wait's token, and where its cancellation is recorded for `await_resume`.
  struct StopRequest {
    std::stop_token token;
    bool cancelled = false;
  };
  // Queues a request for `waiter` and stores its record in `slot`; returns false instead when the
  // lock was taken at once, or when `stop` was requested first (then `stop->cancelled` is set),
  // and the caller need not suspend.
  bool enqueue(std::coroutine_handle<> waiter, bool exclusive, Waiter*& slot, StopRequest* stop);
  // Called when the frame of a request that has not resumed is destroyed.
  void abandon(Waiter& waiter) noexcept;
  // The stop callback of a cancellable request: withdraws it if it is still queued.
  void cancel(CancellableWaiter& waiter) noexcept;
  // Takes a queued request out, under `mutex_`, and returns whoever that lets in, as
  // `grant_front_locked` does.
  Waiter* withdraw_locked(Waiter& waiter) noexcept;
  static void free_record(Waiter* waiter) noexcept;
  static void run_granted(ScheduleNode& node) noexcept;
  void grant_after_release() noexcept;
  // Under `mutex_`: grants what the front of the queue allows and returns the granted waiters,
  // chained through `next_waiter`. They are posted before the mutex is released, so that a request
  // abandoned after its grant knows the grant is in its executor's queue: a `block_on` driver that
  // runs what it holds before it returns then never misses one.
  Waiter* grant_front_locked() noexcept;
  void unlink_locked(Waiter& waiter) noexcept;
  // `from_a_stop`: the posting thread runs a stop callback, which may come after the waiters'
  // executors are gone (see `detail::post_unless_gone`).
  static void post_granted(Waiter* granted, bool from_a_stop = false) noexcept;

  std::array<ReaderSlot, kReaderSlots> reader_slots_;
  alignas(64) typename Sync::template Atomic<std::uint64_t> state_{0};
  typename Sync::Mutex mutex_;  // guards the queue
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

template <class Sync>
template <bool Exclusive, bool Cancellable>
class [[nodiscard]] BasicAsyncRwLock<Sync>::Acquisition {
  struct NoStop {};

 public:
  explicit Acquisition(BasicAsyncRwLock& lock) noexcept : lock_(lock) {}
  Acquisition(BasicAsyncRwLock& lock, std::stop_token stop) noexcept
      : lock_(lock), stop_{std::move(stop)} {}
  Acquisition(const Acquisition&) = delete;
  Acquisition& operator=(const Acquisition&) = delete;
  ~Acquisition() {
    if (waiter_ != nullptr) lock_.abandon(*waiter_);
  }

  bool await_ready() noexcept {
    if constexpr (Cancellable) {
      // A stop already requested wins, even over a free lock.
      if (stop_.token.stop_requested()) {
        stop_.cancelled = true;
        return true;
      }
    }
    if constexpr (Exclusive) {
      return lock_.try_lock();
    } else {
      slot_ = lock_.enter_reader_slot();
      return slot_ != nullptr;
    }
  }
  bool await_suspend(std::coroutine_handle<> self) {
    if constexpr (Cancellable) {
      return lock_.enqueue(self, Exclusive, waiter_, &stop_);
    } else {
      return lock_.enqueue(self, Exclusive, waiter_, nullptr);
    }
  }
  Guard<Exclusive> await_resume() noexcept(!Cancellable) {
    if constexpr (Cancellable) {
      // The grant or cancellation that resumed us has freed the record. Cleared only if set: GCC
      // reloads the members as pairs, and a store here stalls that reload on the fast path.
      if (waiter_ != nullptr) waiter_ = nullptr;
      if (stop_.cancelled) throw OperationCancelled();
    } else {
      waiter_ = nullptr;  // the grant that resumed us has freed the record
    }
    return Guard<Exclusive>(&lock_, slot_);
  }

 private:
  BasicAsyncRwLock& lock_;
  Waiter* waiter_ = nullptr;
  ReaderSlot* slot_ = nullptr;
  [[no_unique_address]] std::conditional_t<Cancellable, StopRequest, NoStop> stop_;
};

template <class Sync>
inline auto BasicAsyncRwLock<Sync>::lock_shared() noexcept -> Acquisition<false> {
  return Acquisition<false>(*this);
}
template <class Sync>
inline auto BasicAsyncRwLock<Sync>::lock() noexcept -> Acquisition<true> {
  return Acquisition<true>(*this);
}
template <class Sync>
inline auto BasicAsyncRwLock<Sync>::lock_shared(std::stop_token stop) noexcept
    -> Acquisition<false, true> {
  return Acquisition<false, true>(*this, std::move(stop));
}
template <class Sync>
inline auto BasicAsyncRwLock<Sync>::lock(std::stop_token stop) noexcept -> Acquisition<true, true> {
  return Acquisition<true, true>(*this, std::move(stop));
}

template <class Sync>
inline bool BasicAsyncRwLock<Sync>::try_lock_shared() noexcept {
  std::uint64_t state = state_.load(std::memory_order_relaxed);
  while ((state & (kWriter | kWaiters)) == 0) {
    if (state_.compare_exchange_weak(state, state + kReader, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

template <class Sync>
inline auto BasicAsyncRwLock<Sync>::enter_reader_slot() noexcept -> ReaderSlot* {
  ReaderSlot& slot = reader_slots_[Sync::reader_slot() % kReaderSlots];
  slot.readers.fetch_add(1, std::memory_order_seq_cst);
  if ((state_.load(std::memory_order_seq_cst) & (kWriter | kWaiters)) == 0) return &slot;
  leave_reader_slot(slot);
  return nullptr;
}

// A waiting writer is let in by whoever leaves last: a writer's or a queue-granted reader's unlock,
// or the reader that empties the last slot. So a reader leaves without looking at the queue unless
// it emptied its slot while requests wait and nothing else holds the lock.
template <class Sync>
inline void BasicAsyncRwLock<Sync>::leave_reader_slot(ReaderSlot& slot) noexcept {
  if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
  if (state_.load(std::memory_order_seq_cst) == kWaiters && slots_empty()) grant_after_release();
}

// Announce, then look: a reader that counted itself before the announcement is seen here, and one
// that counts itself after it sees the writer bit and steps back.
template <class Sync>
inline bool BasicAsyncRwLock<Sync>::try_lock() noexcept {
  std::uint64_t expected = 0;
  if (!state_.compare_exchange_strong(expected, kWriter, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
    return false;
  }
  if (slots_empty()) return true;
  unlock();  // a reader came first; it keeps the lock, and anyone who queued meanwhile is let in
  return false;
}

// The last holder out with requests waiting hands the lock on; nobody else can take it meanwhile,
// since the waiters bit keeps new requests out of the fast path.
template <class Sync>
inline void BasicAsyncRwLock<Sync>::unlock_shared() noexcept {
  if (state_.fetch_sub(kReader, std::memory_order_acq_rel) - kReader == kWaiters) {
    grant_after_release();
  }
}

template <class Sync>
inline void BasicAsyncRwLock<Sync>::unlock() noexcept {
  if (state_.fetch_sub(kWriter, std::memory_order_acq_rel) - kWriter == kWaiters) {
    grant_after_release();
  }
}

using AsyncRwLock = BasicAsyncRwLock<StdSync>;
// Instantiated once, in rw_lock.cpp; the inline fast paths above still inline at every call.
extern template class BasicAsyncRwLock<StdSync>;

}  // namespace korvo
