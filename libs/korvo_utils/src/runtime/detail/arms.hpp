#pragma once
// Several operations run at once from one task, each in an arm: a small coroutine of its own that
// awaits its operation, keeps what it ended with, and counts itself off its group as it ends.
//
// The arms start one after the other on the thread of the task that awaits the group, so each
// operation records that task's executor and resumes there. The group's count holds one more than
// its arms while they start, so that no arm that ends meanwhile can resume the waiting task before
// it has suspended; afterwards, the arm that ends last resumes it, on the thread that ended that
// arm (the operation's, and so the task's, executor). An arm that decides the group (by its rule)
// requests the group's stop, which cancels the others through their tokens; arms not started by
// then are never started. Once the waiting task resumes every arm has ended, and the group's
// results are final.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvo::detail {

// What an arm keeps of its operation's end: the value, or the exception.
struct ArmEnd {
  std::exception_ptr failure;
};
template <class T>
struct ArmResult : ArmEnd {
  std::optional<T> value;
};

class ArmGroup {
 public:
  static constexpr std::size_t kUndecided = ~std::size_t{0};
  // Which end decides the group: the first of any kind (`when_any`), or the first failure
  // (`when_all`).
  enum class Rule : unsigned char { kFirstEnd, kFirstFailure };

  explicit ArmGroup(Rule rule) noexcept : rule_(rule) {}
  ArmGroup(const ArmGroup&) = delete;
  ArmGroup& operator=(const ArmGroup&) = delete;

  std::stop_token token() const noexcept { return stop_.get_token(); }
  std::stop_source& stop_source() noexcept { return stop_; }
  // The arm that decided the group, or kUndecided. Final once the waiting task has resumed.
  std::size_t decided() const noexcept { return decided_.load(std::memory_order_acquire); }

  // Called by arm `index` as it ends; returns what its thread runs next: the waiting task when
  // this was the last arm, else nothing.
  std::coroutine_handle<> arm_ended(std::size_t index, bool failed) noexcept;

 private:
  friend class StartArms;

  std::stop_source stop_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> decided_{kUndecided};
  std::coroutine_handle<> waiter_;
  Rule rule_;
};

// An arm's coroutine: created suspended, started by `StartArms`, and destroyed by whoever holds it
// once it has ended (it then waits at its final point) or if it was never started.
class [[nodiscard]] Arm {
 public:
  struct promise_type {
    template <class... Rest>
    promise_type(ArmGroup& group, std::size_t index, ArmEnd& end, Rest&... /*rest*/) noexcept
        : group_(&group), end_(&end), index_(index) {}

    Arm get_return_object() noexcept {
      return Arm(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    static std::suspend_always initial_suspend() noexcept { return {}; }
    struct Ended {
      static bool await_ready() noexcept { return false; }
      static std::coroutine_handle<> await_suspend(
          std::coroutine_handle<promise_type> self) noexcept {
        promise_type& arm = self.promise();
        return arm.group_->arm_ended(arm.index_, static_cast<bool>(arm.end_->failure));
      }
      static void await_resume() noexcept {}
    };
    static Ended final_suspend() noexcept { return {}; }
    static void return_void() noexcept {}
    // The arm's body catches whatever its operation throws.
    [[noreturn]] static void unhandled_exception() noexcept { std::terminate(); }

   private:
    ArmGroup* group_;
    ArmEnd* end_;
    std::size_t index_;
  };

  Arm() noexcept = default;
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;
  ~Arm() {
    if (handle_) handle_.destroy();
  }

 private:
  friend class StartArms;
  explicit Arm(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

  std::coroutine_handle<promise_type> handle_;
};

// Runs `make(group's token)` to its end and keeps the outcome in `result`. Every parameter is a
// reference to what the group's frame holds, which outlives the arm; the index is the promise's.
template <class T, class Make>
Arm run_arm(ArmGroup& group, std::size_t /*index*/, ArmResult<T>& result, Make& make) {
  try {
    if constexpr (std::is_same_v<T, std::monostate>) {
      co_await make(group.token());
      result.value.emplace();
    } else {
      T value = co_await make(group.token());
      result.value.emplace(std::move(value));
    }
  } catch (...) {
    result.failure = std::current_exception();
  }
}

// Awaited by the group's task: starts the arms in order and resumes once all started ones ended.
class StartArms {
 public:
  StartArms(ArmGroup& group, std::span<Arm> arms) noexcept : group_(group), arms_(arms) {}
  static bool await_ready() noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) noexcept;
  static void await_resume() noexcept {}

 private:
  ArmGroup& group_;
  std::span<Arm> arms_;
};

}  // namespace korvo::detail
