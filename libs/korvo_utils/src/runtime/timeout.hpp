#pragma once
// Deadlines for operations that can be cancelled:
//
//   PeerHandle peer = co_await with_timeout(50ms, [&](std::stop_token stop) {
//     return cache.get(id, stop);
//   });
//
// - The operation is a callable that takes a `std::stop_token` and returns what to await: a cache
//   operation, a lock acquisition, a sleep, a join, or a task of your own that passes the token on.
//   It is called once, inside the returned task, when that task is first awaited, and must be
//   cancellable through the token it is given: a deadline can only make an operation give up
//   through it.
// - When the deadline passes first, the token's stop is requested (from the timer thread), the
//   operation settles (it throws `OperationCancelled`, on its own executor), and only then does the
//   `co_await` throw `korvo::TimedOut`. Nothing of the operation outlives the call.
// - An operation that completes first gives its value, even when the deadline passes while the
//   result is on its way; one that fails gives its exception.
// - `stop`, the caller's own token, cancels it too: the `co_await` then throws
// `OperationCancelled`.
//   Whichever of the deadline and the caller's stop comes first decides which of the two it throws.
// - A deadline already reached (a zero or negative timeout) still calls the operation, with a stop
//   already requested: an operation whose stop is requested first throws without waiting, so the
//   call throws `TimedOut` at once.
// - Awaitable in any task of a runtime's worker pool or under its `block_on` (it needs the
//   runtime's timers); elsewhere the `co_await` throws std::logic_error. As with `sleep_for`, the
//   timeout counts from the call, not from the `co_await` of the (lazy) task it returns.
// - Costs the returned task's frame, the token's stop state, and arming and disarming a timer
//   entry kept in that frame, under the lock of the calling thread's shard of the timers: an
//   operation that finishes first leaves nothing behind and never involves the timer thread.
//   The callable is kept in the frame too, so what it captures by reference must outlive the
//   `co_await`.
// - Abandoning the call while its operation waits is sound where abandoning the operation is: the
//   entry is disarmed with the frame. A caller's stop requested after the runtime is gone is as
//   harmless as the operation's own stop then (see sleep.hpp and rw_lock.hpp).

#include <chrono>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/awaitable_traits.hpp>
#include <korvo/runtime/detail/deadline_stop.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>
#include <korvo/runtime/task.hpp>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace korvo {

// What `with_timeout` and `with_deadline` throw when the deadline passed before the operation
// completed. Not an `OperationCancelled`: nobody asked for the stop, and a caller may well retry.
class TimedOut : public std::runtime_error {
 public:
  TimedOut() : std::runtime_error("operation timed out: its deadline passed before it completed") {}
};

namespace detail {

// A coroutine of its own, called from the plain functions below: the callable arrives as a named
// parameter, never as a temporary built inside a caller's `co_await` (which g++ 12 destroys twice).
template <class T, class Make>
Task<T> run_with_deadline(std::chrono::steady_clock::time_point at, bool reached, Make make,
                          std::stop_token caller) {
  const DeadlineStop deadline(at, reached, caller);
  try {
    if constexpr (std::is_void_v<T>) {
      co_await make(deadline.token());
      co_return;
    } else {
      T value = co_await make(deadline.token());
      co_return value;
    }
  } catch (const OperationCancelled&) {
    if (!deadline.timed_out()) throw;
  }
  throw TimedOut();
}

}  // namespace detail

template <detail::StoppableOperation Make>
Task<detail::OperationResult<Make>> with_deadline(std::chrono::steady_clock::time_point deadline,
                                                  Make&& make, std::stop_token stop = {}) {
  return detail::run_with_deadline<detail::OperationResult<Make>, std::decay_t<Make>>(
      deadline, deadline <= std::chrono::steady_clock::now(), std::forward<Make>(make),
      std::move(stop));
}

// Reads the clock once, where `with_deadline` of `deadline_after` would read it twice.
template <detail::StoppableOperation Make>
Task<detail::OperationResult<Make>> with_timeout(std::chrono::steady_clock::duration timeout,
                                                 Make&& make, std::stop_token stop = {}) {
  return detail::run_with_deadline<detail::OperationResult<Make>, std::decay_t<Make>>(
      detail::deadline_after(timeout), timeout <= std::chrono::steady_clock::duration::zero(),
      std::forward<Make>(make), std::move(stop));
}

}  // namespace korvo
