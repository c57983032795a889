#include <coroutine>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/timer_driver.hpp>
#include <korvo/runtime/detail/timer_service.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/sleep.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvo {
namespace {

using Clock = std::chrono::steady_clock;
using detail::TimerEntry;
using detail::TimerService;
using detail::TimerState;

class TimerWait;

// What the timer posts, apart from the frame: a frame abandoned while its wake-up waits in its
// executor's queue leaves the record behind, and the executor frees it when it gets there. The
// entry's state says how it ended: expired, cancelled, or abandoned by its frame.
struct SleepRecord : ScheduleNode {
  TimerEntry entry;
  TimerWait* wait = nullptr;
};

// One wait on the timers. The stop callback is registered before the entry is armed, so that a
// stop can find it in any state: not armed yet (arming then fails), armed (the callback takes it
// out and posts the record), or expired (the stop is too late). Expiry and cancellation are decided
// under the entry's shard mutex, so exactly one of them posts the record.
class TimerWait {
 public:
  TimerWait(TimerService& timers, Clock::time_point deadline, std::stop_token stop)
      : timers_(timers), deadline_(deadline), stop_(std::move(stop)) {}
  TimerWait(const TimerWait&) = delete;
  TimerWait& operator=(const TimerWait&) = delete;
  ~TimerWait() {
    on_stop_.reset();  // waits for a stop callback that is running; none runs afterwards
    if (record_ == nullptr) return;
    if (!suspended_ ||
        record_->entry.state.load(std::memory_order_acquire) == TimerState::kResumed) {
      delete record_;
    } else {
      abandon();
    }
  }

  static bool await_ready() noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> waiter) {
    record_ = new SleepRecord;
    record_->handle = waiter;
    record_->run_hook = &run;
    record_->wait = this;
    record_->entry.deadline = deadline_;
    record_->entry.wake = record_;
    record_->entry.home = current_executor();
    if (stop_.stop_possible()) on_stop_.emplace(stop_, Cancel{record_});
    suspended_ = true;
    // Once armed, the entry may expire and the waiter resume at once: nothing is touched after.
    if (timers_.arm(record_->entry)) return true;
    // Stopped before it was armed.
    suspended_ = false;
    cancelled_ = true;
    return false;
  }

  void await_resume() const {
    if (cancelled_) throw OperationCancelled();
  }

 private:
  struct Cancel {
    SleepRecord* record;
    void operator()() const noexcept {
      // Read before posting: once posted, the record may run and be gone.
      Executor* home = record->entry.home;
      if (TimerService::cancel(record->entry)) home->post(*record);
    }
  };

  // The record stays the frame's until the wait is destroyed: a stop callback may still be reading
  // it until then.
  static void run(ScheduleNode& node) noexcept {
    auto* record = static_cast<SleepRecord*>(&node);
    const TimerState ended =
        record->entry.state.exchange(TimerState::kResumed, std::memory_order_acq_rel);
    if (ended == TimerState::kAbandoned) {
      delete record;
      return;
    }
    record->wait->cancelled_ = ended == TimerState::kCancelled;
    record->handle.resume();
  }

  // The frame is destroyed while the sleep waits, between steps of its executor, on that executor's
  // thread: no stop callback runs any more, and the record is armed, orphaned at shutdown, or
  // posted (or being posted by the timer thread) and not yet run.
  void abandon() noexcept {
    TimerEntry& entry = record_->entry;
    if (TimerService::disarm(entry) ||
        entry.state.load(std::memory_order_acquire) == TimerState::kReleased) {
      delete record_;
      return;
    }
    // Expired or cancelled: posted, or being posted by the timer thread (a stop's post has ended,
    // since its callback has). The executor frees the record when it gets to it: a `block_on`
    // driver runs what was posted to it before it returns, so the post has to be over by then.
    const bool expired = entry.state.load(std::memory_order_relaxed) == TimerState::kExpired;
    entry.state.store(TimerState::kAbandoned, std::memory_order_release);
    if (expired) TimerService::wait_for_post(entry);
  }

  TimerService& timers_;
  Clock::time_point deadline_;
  std::stop_token stop_;
  std::optional<std::stop_callback<Cancel>> on_stop_;
  SleepRecord* record_ = nullptr;
  bool suspended_ = false;
  bool cancelled_ = false;
};

}  // namespace

namespace detail {

IoDriver& current_io_driver(const char* caller) {
  Scheduler* scheduler = Scheduler::current();
  if (scheduler == nullptr || scheduler->timers() == nullptr) {
    throw std::logic_error(std::string(caller) +
                           " awaited outside a runtime: only tasks on a runtime's workers or under "
                           "its block_on have timers and I/O");
  }
  return *scheduler->timers();
}

TimerService& current_timers(const char* caller) {
  return current_io_driver(caller).timers();
}

Clock::time_point deadline_after(Clock::duration duration) {
  const auto now = Clock::now();
  if (duration <= Clock::duration::zero()) return now;
  return duration > Clock::time_point::max() - now ? Clock::time_point::max() : now + duration;
}

}  // namespace detail

Task<void> sleep_until(Clock::time_point deadline, std::stop_token stop) {
  TimerService& timers = detail::current_timers("korvo::sleep_for/sleep_until");
  if (stop.stop_requested()) throw OperationCancelled();
  if (deadline <= Clock::now()) co_return;
  co_await TimerWait(timers, deadline, std::move(stop));
}

Task<void> sleep_for(Clock::duration duration, std::stop_token stop) {
  return sleep_until(detail::deadline_after(duration), std::move(stop));
}

}  // namespace korvo
