#include <korvo/runtime/detail/arms.hpp>

namespace korvo::detail {

std::coroutine_handle<> ArmGroup::arm_ended(std::size_t index, bool failed) noexcept {
  if (rule_ == Rule::kFirstEnd || failed) {
    std::size_t undecided = kUndecided;
    if (decided_.compare_exchange_strong(undecided, index, std::memory_order_acq_rel)) {
      // Runs the others' stop callbacks here. However they settle, this arm has not counted off
      // yet, so none of them can resume the group's task meanwhile.
      stop_.request_stop();
    }
  }
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) return waiter_;
  return std::noop_coroutine();
}

bool StartArms::await_suspend(std::coroutine_handle<> waiter) noexcept {
  group_.waiter_ = waiter;
  // One more than the arms, held while they start.
  group_.pending_.store(arms_.size() + 1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < arms_.size(); ++i) {
    if (group_.stop_.stop_requested()) {
      // Decided already, or cancelled by the caller: the rest never start.
      group_.pending_.fetch_sub(arms_.size() - i, std::memory_order_relaxed);
      break;
    }
    // The arm may end, on this thread or another, before `resume` returns; it is not touched
    // again here.
    arms_[i].handle_.resume();
  }
  // The last to count off: every arm has ended, so go on without suspending.
  return group_.pending_.fetch_sub(1, std::memory_order_acq_rel) != 1;
}

}  // namespace korvo::detail
