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
// - A spawned task's frame doubles as its run-queue node. It is freed as soon as the task ends, on
//   the thread that ran it, so whatever the task's parameters and locals hold (a shared handle, a
//   guard) is released then, not when someone joins it; the outcome waits in a small join cell.

#include <atomic>
#include <coroutine>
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

// Where a spawned task's outcome waits for its join handle: a small cell of its own, so that the
// task's frame can go as soon as the task ends. The state word holds one of the constants below or
// the address of the `JoinGroup` that waits for the task.
enum JoinState : std::uintptr_t {
  kJoinRunning = 0,
  kJoinCompleted = 1,
  kJoinDetached = 2,
};

struct JoinCell {
  std::atomic<std::uintptr_t> state{kJoinRunning};
  std::exception_ptr failure;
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

  static std::suspend_always initial_suspend() noexcept { return {}; }
  static FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception_ = std::current_exception(); }

  std::coroutine_handle<> finish(std::coroutine_handle<> self) noexcept {
    if (join_cell_ == nullptr) return continuation_ ? continuation_ : std::noop_coroutine();
    finish_spawned(self);
    return std::noop_coroutine();
  }

  // Reports an escaped exception, frees the frame, then publishes the outcome.
  void finish_spawned(std::coroutine_handle<> self) noexcept;
  // Ends a spawned task that never started with a `TaskCancelled` failure, without running it.
  void cancel_unstarted(std::coroutine_handle<> self) noexcept;

  std::coroutine_handle<> continuation_;
  std::exception_ptr exception_;
  // Spawned tasks only: the run-queue node and the cell their outcome goes to.
  ScheduleNode node_;
  JoinCell* join_cell_ = nullptr;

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
