#include <boost/asio/io_context.hpp>
#include <korvo/runtime/detail/deadline_stop.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>
#include <utility>

namespace korvo::detail {

void DeadlineStop::Shared::request(Cause by) noexcept {
  Cause none = Cause::kNone;
  if (cause.compare_exchange_strong(none, by, std::memory_order_acq_rel)) source.request_stop();
}

DeadlineStop::DeadlineStop(std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& caller) {
  IoDriver& driver = current_timer_driver("korvo::with_timeout/with_deadline");
  if (caller.stop_possible()) caller_.emplace(caller, CallerStopped{shared_.get()});
  if (deadline <= std::chrono::steady_clock::now()) {
    shared_->request(Cause::kDeadline);
    return;
  }
  context_ = driver.share_context();
  timer_.emplace(*context_, deadline);
  timer_->async_wait([shared = shared_](const boost::system::error_code& error) {
    if (!error) shared->request(Cause::kDeadline);
  });
}

DeadlineStop::~DeadlineStop() {
  caller_.reset();
  if (timer_) timer_->cancel();
}

}  // namespace korvo::detail
