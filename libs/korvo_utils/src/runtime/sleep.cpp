#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <coroutine>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/sleep.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvo {
namespace {

using Clock = std::chrono::steady_clock;

// One wait on a timer of the driver. Only the timer's completion handler resumes the waiter, once,
// as Asio calls it once; a stop merely cancels the timer, so the handler's error code says which of
// the expiry and the stop won. The handler can run before `await_suspend` has finished registering
// for the stop, so the waiter is resumed by whichever of the two finishes second: the handler posts
// it, or `await_suspend` lets it go on at once.
class TimerWait {
 public:
  TimerWait(std::shared_ptr<boost::asio::io_context> context, Clock::time_point deadline,
            std::stop_token stop)
      : context_(std::move(context)), timer_(*context_, deadline), stop_(std::move(stop)) {}
  TimerWait(const TimerWait&) = delete;
  TimerWait& operator=(const TimerWait&) = delete;

  static bool await_ready() noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> waiter) {
    node_.handle = waiter;
    home_ = current_executor();
    timer_.async_wait(Expired{this});
    // Registered only now, so that a stop's cancel comes after the wait it cancels. On a stop
    // already requested, the callback runs here.
    if (stop_.stop_possible()) on_stop_.emplace(stop_, Cancel{this});
    return !second_.exchange(true, std::memory_order_acq_rel);
  }

  void await_resume() const {
    if (!expired_) throw OperationCancelled();
  }

 private:
  struct Expired {
    TimerWait* wait;
    void operator()(const boost::system::error_code& error) const noexcept {
      wait->expired_ = !error;
      if (wait->second_.exchange(true, std::memory_order_acq_rel)) wait->home_->post(wait->node_);
    }
  };

  // Runs on the thread that requests the stop and must not wait for the waiter: it only cancels the
  // timer (thread-safe against the I/O thread, which the reactor's mutex guards), and the waiter's
  // `~stop_callback` waits for it to return before the timer goes.
  struct Cancel {
    TimerWait* wait;
    void operator()() const noexcept { wait->timer_.cancel(); }
  };

  std::shared_ptr<boost::asio::io_context> context_;
  boost::asio::steady_timer timer_;
  std::stop_token stop_;
  // Declared after the timer, so destroyed before it.
  std::optional<std::stop_callback<Cancel>> on_stop_;
  ScheduleNode node_;
  Executor* home_ = nullptr;
  bool expired_ = false;
  std::atomic<bool> second_{false};
};

}  // namespace

namespace detail {

IoDriver& current_timer_driver(const char* caller) {
  Scheduler* scheduler = Scheduler::current();
  if (scheduler == nullptr || scheduler->timers() == nullptr) {
    throw std::logic_error(std::string(caller) +
                           " awaited outside a runtime: only tasks on a runtime's workers or under "
                           "its block_on have a timer driver");
  }
  return *scheduler->timers();
}

Clock::time_point deadline_after(Clock::duration duration) {
  const auto now = Clock::now();
  if (duration <= Clock::duration::zero()) return now;
  return duration > Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
}

}  // namespace detail

Task<void> sleep_until(Clock::time_point deadline, std::stop_token stop) {
  IoDriver& driver = detail::current_timer_driver("korvo::sleep_for/sleep_until");
  if (stop.stop_requested()) throw OperationCancelled();
  if (deadline <= Clock::now()) co_return;
  co_await TimerWait(driver.share_context(), deadline, std::move(stop));
}

Task<void> sleep_for(Clock::duration duration, std::stop_token stop) {
  return sleep_until(detail::deadline_after(duration), std::move(stop));
}

}  // namespace korvo
