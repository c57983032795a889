#pragma once
// How a pool's idle workers search for work, go to sleep and are woken.
//
// A worker out of work of its own may search the other queues, but only while fewer than
// `max_searching()` others do: searchers read the lines that producers write, and a crowd of them
// slows the producers down. A producer, after publishing work, wakes a sleeper only when nobody
// searches; a searcher will find what it published. The last searcher to find work wakes a sleeper
// to search in its place, so a burst draws in one more worker at a time, each woken by a worker,
// not by the producer.
//
// A sleeper is woken as a searcher: whoever wakes it counts it as searching before the wake-up, and
// it ends that search as any searcher does. A woken thread takes tens of microseconds to run here,
// and while nobody counted it, a driving thread spawning every few hundred nanoseconds saw nobody
// searching and woke sleeper after sleeper, each with a system call of its own: on 15 cores
// peerdrill's reads took twice as long, and a run used twice the CPU time.
//
// Each worker has a sleep slot: running, sleeping, being claimed, woken to search or notified (by
// `notify_all`). A worker about to sleep marks its slot sleeping, then looks at every queue once
// more, and only then waits; a producer publishes, then looks for a sleeper to claim (sleeping ->
// being claimed), counts it as searching, marks it woken and wakes it. A sleeper that finds its
// slot being claimed waits for the mark: a search it ended before its waker counted it would take
// the count below zero for a while, and a producer that read the count meanwhile would wake nobody.
// Sequentially consistent fences on both sides (a Dekker handshake) guarantee that one of the two
// sees the other, so no work is stranded while every worker sleeps. A searcher stops counting
// itself before it makes its own last look, so a producer that saw it searching is seen by it. A
// claimed slot is never claimed twice, so a burst of pushes wakes each sleeper once, and a count of
// sleepers lets producers skip the scan when everyone is busy.
//
// `Sync` supplies the atomics, the fence and the wait on a slot: the futex for the pool, visible
// steps of the interleaving explorer for its tests.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvo::detail {

template <class Sync>
class BasicIdleWorkers {
 public:
  // Searchers beyond this many only add traffic on the producers' lines. Measured on 8 and 15
  // cores, since sleepers are woken as searchers: with 2 rather than 4, peerdrill's reads on 15
  // cores took 105 ms instead of 153, and spawning and joining a million tasks from the driving
  // thread half the time; with 1, the reads took 162 ms. Below 4 workers, half of them.
  static constexpr std::size_t kMostSearching = 2;

  explicit BasicIdleWorkers(std::size_t workers)
      : slots_(std::make_unique<Slot[]>(workers)),
        count_(workers),
        max_searching_(std::clamp<std::size_t>(workers / 2, 1, kMostSearching)) {}

  std::size_t max_searching() const noexcept { return max_searching_; }

  // Whether the caller may search; if so, it ends with `end_search`. A worker whose sleep or cancel
  // returned true was counted as searching when it was woken, and ends with `end_search` without
  // beginning.
  bool begin_search() noexcept {
    std::size_t searching = searching_.load(std::memory_order_relaxed);
    do {
      if (searching >= max_searching_) return false;
    } while (!searching_.compare_exchange_weak(searching, searching + 1, std::memory_order_seq_cst,
                                               std::memory_order_relaxed));
    return true;
  }

  void end_search(bool found) noexcept {
    if (searching_.fetch_sub(1, std::memory_order_seq_cst) == 1 && found) wake_sleeper();
  }

  // Called after publishing work.
  void notify_one() noexcept {
    Sync::fence();
    if (searching_.load(std::memory_order_relaxed) != 0) return;
    wake_sleeper();
  }

  // Marks `worker` as about to sleep. The caller must look for work (and for shutdown) afterwards,
  // then call `cancel` or `sleep`.
  void prepare(std::size_t worker) noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    slots_[worker].state.store(kSleeping, std::memory_order_seq_cst);
    Sync::fence();
  }

  // Both return whether the worker was woken to search (see begin_search).
  bool cancel(std::size_t worker) noexcept { return leave(slots_[worker]); }

  // Waits until a producer claims the slot.
  bool sleep(std::size_t worker) noexcept {
    Slot& slot = slots_[worker];
    while (slot.state.load(std::memory_order_acquire) == kSleeping) {
      Sync::wait(slot.state, kSleeping);
    }
    return leave(slot);
  }

  // Wakes every worker; callers publish their reason (shutdown) before calling it.
  void notify_all() noexcept {
    Sync::fence();
    for (std::size_t i = 0; i < count_; ++i) {
      slots_[i].state.store(kNotified, std::memory_order_release);
      Sync::wake(slots_[i].state);
    }
  }

 private:
  // Woken: to search, counted in `searching_` by whoever woke it; or by `notify_all`.
  enum : std::uint32_t { kRunning, kSleeping, kClaiming, kWokenToSearch, kNotified };
  struct alignas(64) Slot {
    typename Sync::template Atomic<std::uint32_t> state{kRunning};
  };

  void wake_sleeper() noexcept {
    Sync::fence();
    if (sleepers_.load(std::memory_order_relaxed) == 0) return;
    const std::size_t start = next_victim_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < count_; ++i) {
      Slot& slot = slots_[(start + i) % count_];
      std::uint32_t expected = kSleeping;
      if (slot.state.load(std::memory_order_relaxed) == kSleeping &&
          slot.state.compare_exchange_strong(expected, kClaiming, std::memory_order_acq_rel)) {
        searching_.fetch_add(1, std::memory_order_seq_cst);
        slot.state.store(kWokenToSearch, std::memory_order_release);
        Sync::wake(slot.state);
        return;
      }
    }
  }

  bool leave(Slot& slot) noexcept {
    // A claim that raced with a cancel is absorbed: this worker is awake and searches.
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
      if (state == kClaiming) {
        Sync::wait(slot.state, kClaiming);
        state = slot.state.load(std::memory_order_acquire);
      } else if (slot.state.compare_exchange_weak(state, kRunning, std::memory_order_acquire,
                                                  std::memory_order_acquire)) {
        break;
      }
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return state == kWokenToSearch;
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  std::size_t max_searching_;
  alignas(64) typename Sync::template Atomic<std::size_t> searching_{0};
  alignas(64) typename Sync::template Atomic<std::uint32_t> sleepers_{0};
  typename Sync::template Atomic<std::size_t> next_victim_{0};
};

// The pool's: std::atomic and the futex.
struct FutexSync {
  template <class T>
  using Atomic = std::atomic<T>;
  static void fence() noexcept { std::atomic_thread_fence(std::memory_order_seq_cst); }
  static void wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;
  static void wake(std::atomic<std::uint32_t>& word) noexcept;
};

using IdleWorkers = BasicIdleWorkers<FutexSync>;

}  // namespace korvo::detail
