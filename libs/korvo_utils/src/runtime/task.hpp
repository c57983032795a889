#pragma once
// `Task<T>`: a lazy coroutine that produces a T (or an exception).
//
// - Lazy: calling a coroutine that returns a Task only allocates its frame; nothing runs until the
//   Task is awaited (or spawned onto a scheduler).
// - Awaiting a Task runs it by a plain call. A task that ends without suspending returns to its
//   awaiter, which goes on without suspending at all, so a loop of such awaits keeps the stack flat
//   in every build (symmetric transfer would rely on tail calls, which sanitizer builds do not
//   make). A task that suspends resumes its awaiter when it ends, on the thread that ends it, by a
//   symmetric transfer.
// - Awaits nested more than `detail::kMaxInlineDepth` (256) deep on one thread's stack do not nest
//   further: such an await suspends its awaiter and queues the task for the outermost await on the
//   thread, which runs it there once the stack has unwound, so a chain of awaits (each task
//   awaiting the next) takes a bounded stack on its way down. On its way back up each task resumes
//   its awaiter by the symmetric transfer above, a tail call in every build but the sanitizers',
//   where it nests a frame a level (see the guide's limits).
// - A Task runs once: awaiting, spawning or `block_on` of a Task that already completed, or of an
//   empty (moved-from or default) one, throws `std::logic_error`.
// - The Task owns its frame. Destroying a Task that has not completed abandons it: the frame is
//   destroyed, which runs the destructors of everything the suspended coroutine holds (a pending
//   lock request withdraws itself or passes on its grant, an owned id text is freed). Abandon a
//   suspended task only where nothing can resume it at the same moment: never on the worker pool,
//   where a woken task may be stolen by another worker (see the awaitable's own contract).
// - A spawned task's frame doubles as its run-queue node; its outcome waits in a separate join
//   cell (two words, and a `Task<T>`'s value, moved there as the task ends: detail/join_cell.hpp).
//   Task allocations start on a cache line and fill whole lines, so that two tasks never share one.
//   The coroutine is destroyed as soon as the task ends, on the thread that ran it, so whatever its
//   parameters and locals hold (a shared handle, a guard) is released then, not when someone joins
//   it. Its frame's memory is freed then too, or handed back to the driving thread that spawned it
//   (see scheduler.hpp); the join cell goes when the outcome has been taken.
// - Locals and parameters of over-aligned types (an `AsyncRwLock`, say) are aligned in the frame up
//   to a cache line, 64 bytes. Beyond that alignment is not honoured. Nor is `alignas` written on a
//   variable rather than on its type: g++ 12 drops it from the coroutine frame.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <korvo/runtime/detail/join_cell.hpp>
#include <korvo/runtime/detail/node_list.hpp>
#include <korvo/runtime/executor.hpp>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvo {

template <class T = void>
class Task;

namespace detail {

// Sits just before every task frame, in the same allocation, outside the coroutine itself: how the
// allocation was made, the exception that ended the task, if any, and for a spawned task its join
// cell (an awaited task has a continuation instead).
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) FrameHeader {
  // Flags in the low bits of `word`, below the join cell's address.
  // Set in `spawn` when the frame is to go back to the spawning thread once the task has ended.
  static constexpr std::uintptr_t kReturnToSpawner = 1;
  // Set when the allocation was made with an alignment argument, and must be freed with one.
  static constexpr std::uintptr_t kAlignedNew = 2;
  // Set in `spawn` when the join cell is a `TypedJoinCellBase`, to be freed through its `free`.
  static constexpr std::uintptr_t kTypedCell = 4;
  static constexpr std::uintptr_t kFlags = kReturnToSpawner | kAlignedNew | kTypedCell;

  // The flags above, and for a spawned task its join cell's address in the bits above them.
  std::uintptr_t word = 0;
  std::exception_ptr failure;

  bool spawned() const noexcept { return (word & ~kFlags) != 0; }
  bool returns_to_spawner() const noexcept { return (word & kReturnToSpawner) != 0; }
  bool typed_cell() const noexcept { return (word & kTypedCell) != 0; }
  JoinCell& join_cell() const noexcept {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the word holds the cell's address and flags.
    return *reinterpret_cast<JoinCell*>(word & ~kFlags);
  }

  // The header of the frame at `frame` (a coroutine handle's address: the start of its frame).
  static FrameHeader& of_frame(void* frame) noexcept;
};
static_assert(alignof(JoinCell) > FrameHeader::kFlags);

// The awaits that the calling thread runs by a plain call (see `Task::await_suspend`).
struct InlineRuns {
  // The frame of the task that the innermost such call runs, which clears it if it ends within
  // that call. Only the awaiting thread can end the task within its own call, so this tells the
  // awaiter whether the task ended there without a race, where a flag in the frame would need an
  // atomic handshake with whichever thread ends a task that suspended.
  void* running = nullptr;
  // How many such calls are nested on this thread's stack.
  std::uint32_t depth = 0;
  // Tasks whose awaits were nested too deep to run them by a plain call, each queued through the
  // node in its promise, for the outermost call to run once the stack has unwound to it.
  NodeList deferred;

  // Run by the outermost such call, with `deferred` not empty.
  void run_deferred() noexcept;
};

// Nested deeper than this, an await no longer runs its task by a plain call: it queues it for the
// outermost one. A deep chain of awaits (each task awaiting the next) thus takes a bounded stack,
// a few hundred bytes a level in an instrumented build, and a loop of awaits still nests none.
inline constexpr std::uint32_t kMaxInlineDepth = 256;

inline constinit thread_local InlineRuns inline_runs;

// Where every access to `inline_runs` starts, always inside a coroutine. clang 16 may keep a
// thread_local's address from before a coroutine's suspension and use it after the coroutine has
// resumed on another thread (in loops, notably), which would read and write another thread's
// state; under clang the address comes from a call it cannot see into, made afresh each time.
// g++ 12 does not keep it, so for it the access stays inline. The out-of-line function is always in
// the library, whichever compiler built it.
InlineRuns& inline_runs_out_of_line() noexcept;
inline InlineRuns& this_thread_inline_runs() noexcept {
#if defined(__clang__)
  return inline_runs_out_of_line();
#else
  return inline_runs;
#endif
}

// Throws the `std::logic_error` of a task with no coroutine to run, `used` as said ("awaited").
[[noreturn]] void throw_spent_task(const char* used);

// A task frame's allocation, as it must be freed.
struct FrameAllocation {
  void* start;
  bool aligned_new;
};
// Ends the header's lifetime and returns its frame's allocation. A spawned task's allocation
// outlives its coroutine, which leaves it to the one who ends the task.
FrameAllocation end_header(FrameHeader& header) noexcept;
// Frees a task frame's allocation, whose header has ended.
void free_frame_allocation(FrameAllocation allocation) noexcept;
// Destroys a task's coroutine; every owner of a task frame destroys it through this. Out of line on
// purpose: a compiler that sees a coroutine created and destroyed on every path of one function may
// place its frame inside the caller's own, without calling `PromiseBase::operator new`, and then no
// header sits in front of it (clang does this; g++ 12 never does).
void destroy_frame(std::coroutine_handle<> frame) noexcept;

// Inline: every task's end and every spawn looks its header up. A coroutine handle's address is
// the start of its frame, which is what `PromiseBase::operator new` returned, just past the header
// (which may itself sit past the start of the allocation: see task.cpp).
inline FrameHeader& FrameHeader::of_frame(void* frame) noexcept {
  return *std::launder(
      reinterpret_cast<FrameHeader*>(static_cast<char*>(frame) - sizeof(FrameHeader)));
}

class PromiseBase {
 public:
  struct FinalAwaiter {
    static bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      return self.promise().finish(self);
    }
    static void await_resume() noexcept {}
  };

  // Every task frame is allocated with its header in front of it, aligned as its locals need up to
  // a cache line (see task.cpp).
  static void* operator new(std::size_t frame_size);
  static void* operator new(std::size_t frame_size, std::align_val_t alignment);
  static void operator delete(void* frame, std::size_t frame_size) noexcept;
  PromiseBase() noexcept = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;

  static std::suspend_always initial_suspend() noexcept { return {}; }
  static FinalAwaiter final_suspend() noexcept { return {}; }

  std::coroutine_handle<> finish(std::coroutine_handle<> self) noexcept {
    if (!FrameHeader::of_frame(self.address()).spawned()) {
      InlineRuns& runs = this_thread_inline_runs();
      if (runs.running == self.address()) {
        runs.running = nullptr;  // ended within its awaiter's call, which goes on there
        return std::noop_coroutine();
      }
      return node_.handle ? node_.handle : std::noop_coroutine();
    }
    finish_spawned(self);
    return std::noop_coroutine();
  }

  // Reports an escaped exception, destroys the coroutine, then publishes the outcome.
  static void finish_spawned(std::coroutine_handle<> self) noexcept;
  // Ends a spawned task that never started with a `TaskCancelled` failure, without running it.
  static void cancel_unstarted(std::coroutine_handle<> self) noexcept;

  // A spawned task's run-queue node, whose handle is the task itself. A task is either spawned or
  // awaited, never both, so an awaited task keeps its awaiter, to resume when it ends, in the same
  // handle: one word less in every frame.
  ScheduleNode node_;

 private:
  static void complete_spawned(std::coroutine_handle<> self) noexcept;
};
// `Task::run_deferred` finds the promise from its node.
static_assert(std::is_standard_layout_v<PromiseBase>);

template <class T>
class ResultPromise : public PromiseBase {
 public:
  template <class U>
  void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    value_.emplace(std::forward<U>(value));
  }

  // A spawned task's value moves into its join cell, which outlives the frame.
  std::coroutine_handle<> finish(std::coroutine_handle<> self) noexcept {
    FrameHeader& header = FrameHeader::of_frame(self.address());
    if (header.spawned() && !header.failure) {
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a task that did not fail returned.
      static_cast<TypedJoinCell<T>&>(header.join_cell()).value.emplace(std::move(*value_));
    }
    return PromiseBase::finish(self);
  }

 protected:
  // Called only for a task that completed without a failure, which has returned its value.
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
  T take_value() { return std::move(*value_); }

 private:
  std::optional<T> value_;
};

template <>
class ResultPromise<void> : public PromiseBase {
 public:
  static void return_void() noexcept {}

 protected:
  static void take_value() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ResultPromise<T> {
    Task get_return_object() noexcept { return Task{handle()}; }
    void unhandled_exception() noexcept { header().failure = std::current_exception(); }
    // The task's result, or the exception that ended it. The task must have completed.
    T take_result() {
      if (header().failure) std::rethrow_exception(header().failure);
      return this->take_value();
    }

   private:
    std::coroutine_handle<promise_type> handle() noexcept {
      return std::coroutine_handle<promise_type>::from_promise(*this);
    }
    detail::FrameHeader& header() noexcept {
      return detail::FrameHeader::of_frame(handle().address());
    }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  // Throws std::logic_error, saying how the task was `used`, when it holds no coroutine to run: it
  // is empty, or it ran to its end already.
  void expect_to_run(const char* used) const {
    if (!handle_ || handle_.done()) detail::throw_spent_task(used);
  }

  // The task is its own awaiter, so that awaiting one adds nothing to the awaiting frame but the
  // task itself.
  bool await_ready() const {
    expect_to_run("awaited");
    return false;
  }
  // Runs the task; goes on without suspending if it ended meanwhile. If it suspended instead, it
  // may already be running (or have ended) on another thread, so nothing of it is touched here.
  // Nested too deep, it queues the task instead, and suspends: the outermost such call on this
  // thread runs it once the stack has unwound to it, and every await in between suspends too. A
  // call that starts with no task running is the outermost, or one made after the outermost's task
  // ended, which may run the queue as soundly; `outer` tells that with no load of the depth.
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    ScheduleNode& node = handle_.promise().node_;
    node.handle = caller;
    detail::InlineRuns& runs = detail::this_thread_inline_runs();
    if (runs.depth == detail::kMaxInlineDepth) {
      node.run_hook = &run_deferred;
      runs.deferred.push_back(&node);
      return true;
    }
    void* const outer = std::exchange(runs.running, handle_.address());
    ++runs.depth;
    handle_.resume();
    if (outer == nullptr && !runs.deferred.empty()) runs.run_deferred();
    --runs.depth;
    return std::exchange(runs.running, outer) != nullptr;
  }
  T await_resume() { return handle_.promise().take_result(); }

  // Hands the frame over to a new owner (a scheduler, a test driver).
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  explicit Task(Handle handle) noexcept : handle_(handle) {}

  // Starts a task that an await queued (see `await_suspend`); its node then goes back to holding
  // the awaiter alone.
  static void run_deferred(ScheduleNode& node) noexcept {
    node.run_hook = nullptr;
    // The node is the first member of the promise's standard-layout base.
    auto& promise = static_cast<promise_type&>(*reinterpret_cast<detail::PromiseBase*>(&node));
    Handle::from_promise(promise).resume();
  }

  void reset() noexcept {
    if (handle_) detail::destroy_frame(std::exchange(handle_, {}));
  }

  Handle handle_;
};

}  // namespace korvo
