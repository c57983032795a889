#pragma once
// Where a suspended coroutine resumes.
//
// Every resumable step is a `ScheduleNode`, which mostly lives inside the suspended coroutine's own
// frame (a spawned task's promise, a join, an I/O awaiter), so queuing a step never allocates. An
// `Executor` accepts nodes and runs them later on its own thread(s); it never runs a node inline
// inside `post`, so whoever wakes a coroutine never runs it on its own stack.

#include <coroutine>
#include <cstdint>

namespace korvo {

struct ScheduleNode {
  ScheduleNode* next = nullptr;
  std::coroutine_handle<> handle;
  // Set by a node that decides only when it runs whether its coroutine is still there to resume (a
  // lock grant whose request may have been abandoned meanwhile); it then owns the decision.
  void (*run_hook)(ScheduleNode& node) noexcept = nullptr;

  // What an executor does with a node it takes from its queue. The node may be gone afterwards.
  void run() noexcept {
    if (run_hook != nullptr) {
      run_hook(*this);
    } else {
      handle.resume();
    }
  }
};

class Executor {
 public:
  // Queues `node` to be resumed later. Thread-safe; never resumes inline.
  virtual void post(ScheduleNode& node) noexcept = 0;
  // Queues `node`, a coroutine just handed something others are queuing for (a lock grant). An
  // executor with several threads may gather such hand-offs on one of them, so that a chain of
  // them stays on one core; by default the same as `post`.
  virtual void post_handoff(ScheduleNode& node) noexcept { post(node); }
  // Queues `node`, a coroutine that gives way to other work (`yield_now`): it must run after what
  // is already queued where it runs, never ahead of it. An executor whose `post` may run a node
  // ahead of its queue (a run-next slot) overrides it; by default the same as `post`.
  virtual void post_yield(ScheduleNode& node) noexcept { post(node); }
  // Queues the nodes chained from `first` through `next` (the last one's is null), in order, as
  // `post` would each. For a thread that completes many waits at once (the I/O thread, after a read
  // that answered a batch of requests): an executor that can take them in one step, with one
  // wake-up, overrides it.
  virtual void post_all(ScheduleNode* first) noexcept {
    while (first != nullptr) {
      // Read before posting: once posted, the node may run and be gone.
      ScheduleNode* next = first->next;
      post(*first);
      first = next;
    }
  }

  // Nonzero for an executor that announces its end (with a `detail::LiveExecutor`): one that can
  // go while coroutines it left suspended can still be cancelled, by a stop that must then post
  // nothing.
  virtual std::uint64_t lifetime() const noexcept { return 0; }

 protected:
  Executor() = default;
  ~Executor() = default;
  Executor(const Executor&) = default;
  Executor& operator=(const Executor&) = default;
};

namespace detail {

// Announces the life of the executor it is a member of, which returns `number()` as its
// `lifetime()`: declared last there, so that it goes first, before anything a post would touch.
// Throws std::bad_alloc.
class LiveExecutor {
 public:
  LiveExecutor();
  ~LiveExecutor();
  LiveExecutor(const LiveExecutor&) = delete;
  LiveExecutor& operator=(const LiveExecutor&) = delete;

  std::uint64_t number() const noexcept { return lifetime_; }

 private:
  std::uint64_t lifetime_;
};

// Posts `node` to `home` (as a hand-off or not) unless `home` has ended since `lifetime` was read
// from it; then nothing runs the node. For a stop callback, which may come long after its waiter
// suspended, after the runtime is gone. Takes a process-wide reader lock when `lifetime` is
// nonzero.
void post_unless_gone(Executor& home, std::uint64_t lifetime, ScheduleNode& node,
                      bool handoff) noexcept;

}  // namespace detail

// The executor that runs the calling thread's coroutines: the worker pool on a worker thread, the
// driver on a thread inside `block_on`, a test executor while it runs; nullptr elsewhere. An
// awaitable records it when it suspends, so that the waiter resumes where it was running.
Executor* current_executor() noexcept;

// Makes `executor` the calling thread's current executor for the scope's lifetime.
class CurrentExecutorScope {
 public:
  explicit CurrentExecutorScope(Executor* executor) noexcept;
  ~CurrentExecutorScope();
  CurrentExecutorScope(const CurrentExecutorScope&) = delete;
  CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

 private:
  Executor* previous_;
};

}  // namespace korvo
