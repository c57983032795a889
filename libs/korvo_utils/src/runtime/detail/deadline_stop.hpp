#pragma once
// The stop token a deadline requests: the cancellation that `with_timeout` hands its operation.
//
// An entry of the runtime's timers, kept in this object (so in the frame of the `with_timeout`
// call), requests the stop when the deadline passes; so does a stop of the caller's own token,
// linked in. Whichever requests first is recorded as the cause before the stop is requested, so
// that an operation that throws `OperationCancelled` can be told to have run out of time or to have
// been cancelled by its caller, on whichever thread it resumes. A deadline that does not pass costs
// arming and disarming the entry, under its shard's mutex, and nothing that outlives the call.

#include <atomic>
#include <chrono>
#include <korvo/runtime/detail/timer_service.hpp>
#include <optional>
#include <stop_token>

namespace korvo::detail {

class DeadlineStop {
 public:
  // Throws std::logic_error outside a runtime (no timers). A deadline already `reached` (the caller
  // knows: reading the clock costs as much as arming) requests the stop at once, without arming
  // anything.
  DeadlineStop(std::chrono::steady_clock::time_point deadline, bool reached,
               const std::stop_token& caller);
  // Unlinks the caller's token (waiting for a stop callback that is running) and disarms the entry,
  // waiting for the timer thread if it is requesting the stop just then.
  ~DeadlineStop();
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const noexcept { return expiry_.source.get_token(); }
  // Whether the deadline requested the stop before the caller did. Read after the operation has
  // settled, which its stop's request happened before.
  bool timed_out() const noexcept {
    return expiry_.cause.load(std::memory_order_acquire) == Cause::kDeadline;
  }

 private:
  enum class Cause : unsigned char { kNone, kDeadline, kCaller };
  struct Expiry : TimerEntry {
    std::stop_source source;
    std::atomic<Cause> cause{Cause::kNone};
    void request(Cause by) noexcept;
  };
  struct CallerStopped {
    Expiry* expiry;
    void operator()() const noexcept { expiry->request(Cause::kCaller); }
  };
  static void deadline_passed(TimerEntry& entry) noexcept;

  Expiry expiry_;
  bool armed_ = false;
  std::optional<std::stop_callback<CallerStopped>> caller_;
};

}  // namespace korvo::detail
