#include <boost/asio/cancellation_type.hpp>
#include <cassert>
#include <korvo/net/detail/io_operation.hpp>

namespace korvo::net::detail {

void OperationRecord::arm(std::coroutine_handle<> waiter) noexcept {
  node_.handle = waiter;
  node_.run_hook = &run_waiter;
  node_.record = this;
  home_ = current_executor();
  assert(home_ != nullptr && "a network operation awaited outside any executor");
}

bool OperationRecord::settle_suspend() noexcept {
  return !second_.exchange(true, std::memory_order_acq_rel);
}

void OperationRecord::request_stop() noexcept {
  boost::asio::post(io_, [record = shared_from_this()] { record->stop_on_io(); });
}

void OperationRecord::abandon() noexcept {
  abandoned_.store(true, std::memory_order_release);
  request_stop();
}

void OperationRecord::stop_on_io() noexcept {
  if (!finished_) signal_.emit(boost::asio::cancellation_type::terminal);
}

void OperationRecord::finish() noexcept {
  finished_ = true;
  // First: the waiter's `await_suspend` is still running, and lets it go on itself.
  if (!second_.exchange(true, std::memory_order_acq_rel)) return;
  queued_ = shared_from_this();
  home_->post(node_);
}

void OperationRecord::run_waiter(ScheduleNode& node) noexcept {
  OperationRecord& record = *static_cast<WaiterNode&>(node).record;
  std::shared_ptr<OperationRecord> queued = std::move(record.queued_);
  if (record.abandoned_.load(std::memory_order_acquire)) return;  // the last hold, most likely
  // The waiter's awaiter holds the record from here on. Not held across the resumption, which runs
  // the task on until it next suspends: what the record keeps (the stream's state) must go with
  // the awaiter, or a stream closed by the task would stay open meanwhile.
  queued.reset();
  record.node_.handle.resume();
}

}  // namespace korvo::net::detail
