#pragma once
// One join waiting for one spawned task, cancellable through a `std::stop_token`. Type-erased: the
// typed `JoinAwaiter` adds the taking of the outcome.
//
// The join's address goes into the task's join state, and whoever takes it out of there owns the
// resumption: the ending task (which posts the joiner with the outcome in the cell) or the stop
// callback (which puts the state back to running and posts the joiner to throw). One atomic word
// decides, so the joiner is resumed exactly once, through its executor. The stop callback is
// registered before the address is published: once it is, the joiner may already be resuming on
// another thread, and the join must not be touched again.

#include <coroutine>
#include <cstdint>
#include <korvo/runtime/detail/join_cell.hpp>
#include <korvo/runtime/executor.hpp>
#include <optional>
#include <stop_token>
#include <utility>

namespace korvo::detail {

class JoinWait {
 public:
  JoinWait(JoinCell* cell, std::stop_token stop) noexcept : cell_(cell), stop_(std::move(stop)) {}
  JoinWait(const JoinWait&) = delete;
  JoinWait& operator=(const JoinWait&) = delete;
  ~JoinWait() = default;

  // Ready when a stop was already requested (it wins) or the task has ended. Throws
  // std::logic_error for an empty handle.
  bool await_ready();
  bool await_suspend(std::coroutine_handle<> joiner) noexcept;

  // Posts the joiner whose tagged address the ending task found in its join state.
  static void wake(std::uintptr_t state) noexcept;

 protected:
  // Called first by `await_resume`: after it, no stop callback can touch the cell any more.
  // Throws `OperationCancelled` when the stop won.
  void settle();

 private:
  struct OnStop {
    JoinWait* wait;
    void operator()() const noexcept { wait->on_stop(); }
  };

  void on_stop() noexcept;
  std::uintptr_t waiting_state() const noexcept {
    return reinterpret_cast<std::uintptr_t>(this) | kJoinWaitTag;
  }

  ScheduleNode node_;
  Executor* home_ = nullptr;
  JoinCell* cell_;
  std::stop_token stop_;
  bool cancelled_ = false;
  std::optional<std::stop_callback<OnStop>> on_stop_;
};
static_assert(alignof(JoinWait) >= kJoinAddressAlignment,
              "a join's address must not read as a join state or carry the wait tag");

}  // namespace korvo::detail
