#include <boost/asio/cancellation_type.hpp>
#include <cassert>
#include <korvo/net/detail/io_operation.hpp>
#include <thread>

namespace korvo::net::detail {

void OperationRecord::arm(std::coroutine_handle<> waiter) noexcept {
  node_.handle = waiter;
  node_.run_hook = &run_waiter;
  node_.record = this;
  home_ = current_executor();
  assert(home_ != nullptr && "a network operation awaited outside any executor");
}

bool OperationRecord::settle_suspend() noexcept {
  Waiter arming = kArming;
  return waiter_.compare_exchange_strong(arming, kSuspended, std::memory_order_acq_rel);
}

void OperationRecord::request_stop() noexcept {
  boost::asio::post(io_, [record = shared_from_this()] { record->stop_on_io(); });
}

void OperationRecord::abandon() noexcept {
  abandoned_ = true;
  Waiter suspended = kSuspended;
  if (waiter_.compare_exchange_strong(suspended, kAbandoned, std::memory_order_acq_rel)) {
    request_stop();
    return;
  }
  // The completion is posting the node: it is queued once this returns.
  while (waiter_.load(std::memory_order_acquire) != kPosted) std::this_thread::yield();
}

void OperationRecord::stop_on_io() noexcept {
  if (!finished_) signal_.emit(boost::asio::cancellation_type::terminal);
}

void OperationRecord::finish() noexcept {
  finished_ = true;
  Waiter state = kArming;
  // First: the waiter's `await_suspend` is still running, and lets it go on itself.
  if (waiter_.compare_exchange_strong(state, kCompletedFirst, std::memory_order_acq_rel)) return;
  // Otherwise suspended, unless abandoned meanwhile, in which case nobody is owed a post.
  if (state != kSuspended ||
      !waiter_.compare_exchange_strong(state, kPosting, std::memory_order_acq_rel)) {
    return;
  }
  queued_ = shared_from_this();
  home_->post(node_);
  waiter_.store(kPosted, std::memory_order_release);
}

void OperationRecord::run_waiter(ScheduleNode& node) noexcept {
  OperationRecord& record = *static_cast<WaiterNode&>(node).record;
  std::shared_ptr<OperationRecord> queued = std::move(record.queued_);
  if (record.abandoned_) return;  // the last hold, most likely
  // The waiter's awaiter holds the record from here on. Not held across the resumption, which runs
  // the task on until it next suspends: what the record keeps (the stream's state) must go with
  // the awaiter, or a stream closed by the task would stay open meanwhile.
  queued.reset();
  record.node_.handle.resume();
}

}  // namespace korvo::net::detail
