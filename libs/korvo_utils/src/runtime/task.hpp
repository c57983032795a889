#pragma once
// `Task<T>`: a lazy coroutine that produces a T (or an exception).
//
// - Lazy: calling a coroutine that returns a Task only allocates its frame; nothing runs until the
//   Task is awaited (or spawned onto a scheduler).
// - Awaiting a Task transfers control to it symmetrically and back, so chains of tasks that
//   complete synchronously do not grow the stack.
// - The Task owns its frame. Destroying a Task that has not completed abandons it: the frame is
//   destroyed, which runs the destructors of everything the suspended coroutine holds (a pending
//   lock request withdraws itself or passes on its grant, an owned id text is freed). Abandon a
//   suspended task only where nothing can resume it at the same moment (see the awaitable's own
//   contract).
// - A spawned task's frame doubles as its run-queue node and carries its join cell, so spawning
//   costs one allocation per task. The coroutine is destroyed as soon as the task ends, on the
//   thread that ran it, so whatever its parameters and locals hold (a shared handle, a guard) is
//   released then, not when someone joins it; the memory goes when the outcome has been taken.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <korvo/runtime/executor.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvo {

template <class T = void>
class Task;

namespace detail {

// Join state of a task, in one word: one of the constants below or the address of the `JoinGroup`
// that waits for the spawned task.
enum JoinState : std::uintptr_t {
  kJoinRunning = 0,
  kJoinCompleted = 1,
  kJoinDetached = 2,
  kNotSpawned = 3,  // an awaited task: it has a continuation instead
};

// Sits at the end of every task frame's allocation, outside the coroutine itself. A spawned task's
// coroutine is destroyed as soon as the task ends, which releases its parameters and locals on the
// worker that ran it; the allocation, with the outcome in this cell, stays until the join handle
// has taken it, and is freed by the joiner's thread, so that the spawning thread's allocator gets
// its memory back without a cross-thread free per task.
struct JoinCell {
  std::atomic<std::uintptr_t> state{kNotSpawned};
  std::exception_ptr failure;
  std::size_t frame_size = 0;
  JoinCell* unclaimed_below = nullptr;  // cells allocated on this thread whose promise is pending

  static JoinCell* of_frame(void* frame, std::size_t frame_size) noexcept;
  // Frees the whole allocation, frame and cell. The coroutine must have been destroyed.
  void free_allocation() noexcept;
};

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

  // Every task frame is allocated with its join cell behind it; the promise claims the cell.
  static void* operator new(std::size_t frame_size);
  static void operator delete(void* frame, std::size_t frame_size) noexcept;
  PromiseBase() noexcept;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;

  static std::suspend_always initial_suspend() noexcept { return {}; }
  static FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  std::coroutine_handle<> finish(std::coroutine_handle<> self) noexcept {
    if (join_cell_->state.load(std::memory_order_relaxed) == kNotSpawned) {
      return continuation_ ? continuation_ : std::noop_coroutine();
    }
    finish_spawned(self);
    return std::noop_coroutine();
  }

  // Reports an escaped exception, destroys the coroutine, then publishes the outcome.
  void finish_spawned(std::coroutine_handle<> self) noexcept;
  // Ends a spawned task that never started with a `TaskCancelled` failure, without running it.
  void cancel_unstarted(std::coroutine_handle<> self) noexcept;

  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  // The run-queue node (spawned tasks only) and the cell behind the frame.
  ScheduleNode node_;
  JoinCell* join_cell_;

 private:
  void complete_spawned(std::coroutine_handle<> self) noexcept;
};

template <class T>
class ResultPromise : public PromiseBase {
 public:
  template <class U>
  void return_value(U&& value) noexcept(std::is_nothrow_constructible_v<T, U&&>) {
    value_.emplace(std::forward<U>(value));
  }
  T take_result() {
    if (exception_) std::rethrow_exception(exception_);
    return std::move(*value_);
  }

 private:
  std::optional<T> value_;
};

template <>
class ResultPromise<void> : public PromiseBase {
 public:
  static void return_void() noexcept {}
  void take_result() const {
    if (exception_) std::rethrow_exception(exception_);
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::ResultPromise<T> {
    Task get_return_object() noexcept {
      return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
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

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle callee;
      static bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        callee.promise().continuation_ = caller;
        return callee;
      }
      T await_resume() { return callee.promise().take_result(); }
    };
    return Awaiter{handle_};
  }

  // Hands the frame over to a new owner (a scheduler, a test driver).
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  explicit Task(Handle handle) noexcept : handle_(handle) {}
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  Handle handle_;
};

}  // namespace korvo
