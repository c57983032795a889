/*
 * A timer entry and the caller's stop callback compete for one atomic cause, and only the winner
 * of the compare-exchange requests the stop.
 */
#include <korvo/runtime/detail/deadline_stop.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>

namespace korvo::detail {

void DeadlineStop::Expiry::request(Cause by) noexcept {
  Cause none = Cause::kNone;
  if (cause.compare_exchange_strong(none, by, std::memory_order_acq_rel)) source.request_stop();
}

void DeadlineStop::deadline_passed(TimerEntry& entry) noexcept {
  static_cast<Expiry&>(entry).request(Cause::kDeadline);
}

DeadlineStop::DeadlineStop(std::chrono::steady_clock::time_point deadline, bool reached,
                           const std::stop_token& caller) {
  TimerService& timers = current_timers("korvo::with_timeout/with_deadline");
  // Linked before the deadline is looked at: a token already stopped runs its callback inside
  // emplace, so kCaller wins even when `reached` is true.
  if (caller.stop_possible()) caller_.emplace(caller, CallerStopped{&expiry_});
  if (reached) {
    expiry_.request(Cause::kDeadline);
    return;
  }
  expiry_.deadline = deadline;
  expiry_.fire = &deadline_passed;
  armed_ = timers.arm(expiry_);
}

DeadlineStop::~DeadlineStop() {
  caller_.reset();
  if (armed_) TimerService::disarm(expiry_);
}

}  // namespace korvo::detail
