#pragma once
// The stop token a deadline requests: the cancellation that `with_timeout` hands its operation.
//
// A timer on the runtime's timer driver requests the stop when the deadline passes; so does a stop
// of the caller's own token, linked in. Whichever requests first is recorded as the cause before
// the stop is requested, so that an operation that throws `OperationCancelled` can be told to have
// run out of time or to have been cancelled by its caller, on whichever thread it resumes.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace korvo::detail {

class DeadlineStop {
 public:
  // Throws std::logic_error outside a runtime (no timer driver). A deadline already reached
  // requests the stop at once, without a timer.
  DeadlineStop(std::chrono::steady_clock::time_point deadline, const std::stop_token& caller);
  // Unlinks the caller's token (waiting for a stop callback that is running) and cancels the
  // timer; a timer handler that runs later finds only the shared cause and source, which it keeps.
  ~DeadlineStop();
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const noexcept { return shared_->source.get_token(); }
  // Whether the deadline requested the stop before the caller did. Read after the operation has
  // settled, which its stop's request happened before.
  bool timed_out() const noexcept {
    return shared_->cause.load(std::memory_order_acquire) == Cause::kDeadline;
  }

 private:
  enum class Cause : unsigned char { kNone, kDeadline, kCaller };
  // Shared with the timer's handler, which may run on the I/O thread after this object is gone.
  struct Shared {
    std::stop_source source;
    std::atomic<Cause> cause{Cause::kNone};
    void request(Cause by) noexcept;
  };
  struct CallerStopped {
    Shared* shared;
    void operator()() const noexcept { shared->request(Cause::kCaller); }
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  // Declared before the timer, which needs it until the timer is gone.
  std::shared_ptr<boost::asio::io_context> context_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::stop_callback<CallerStopped>> caller_;
};

}  // namespace korvo::detail
