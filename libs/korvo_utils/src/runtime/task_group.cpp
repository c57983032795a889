#include <cassert>
#include <coroutine>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/task_group.hpp>

namespace korvo {
namespace detail {
namespace {

bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The one join of a group. Whoever takes `joiner_` out of the group, under its mutex, resumes the
// joiner: the last member's end, or the join's stop. The stop callback is registered before the
// join is published, so that a stop that comes first is seen there instead (`stop_seen_`).
class GroupJoin {
 public:
  GroupJoin(GroupState& group, std::stop_token stop) noexcept
      : group_(group), stop_(std::move(stop)) {}
  GroupJoin(const GroupJoin&) = delete;
  GroupJoin& operator=(const GroupJoin&) = delete;
  ~GroupJoin() = default;

  bool await_ready() noexcept {
    cancelled_ = stop_.stop_requested();
    return cancelled_ || group_.size() == 0;
  }

  bool await_suspend(std::coroutine_handle<> joiner) {
    node_.handle = joiner;
    home_ = current_executor();
    assert(home_ != nullptr && "a group joined outside any executor");
    if (stop_.stop_possible()) on_stop_.emplace(stop_, OnStop{this});
    const std::lock_guard lock(group_.mutex_);
    assert(group_.joiner_ == nullptr && "a group joined twice at once");
    cancelled_ = stop_seen_;
    if (cancelled_ || group_.size() == 0) return false;
    group_.joiner_ = this;
    return true;
  }

  void await_resume() {
    on_stop_.reset();  // waits for a callback that is running
    if (cancelled_) throw OperationCancelled();
  }

  // The last member's end, under the group's mutex: the joiner is its to resume.
  void take() noexcept { group_.joiner_ = nullptr; }
  void resume() noexcept { home_->post(node_); }

 private:
  struct OnStop {
    GroupJoin* join;
    void operator()() const noexcept { join->on_stop(); }
  };

  void on_stop() noexcept {
    {
      const std::lock_guard lock(group_.mutex_);
      if (group_.joiner_ != this) {
        stop_seen_ = true;
        return;
      }
      group_.joiner_ = nullptr;
      cancelled_ = true;
    }
    resume();
  }

  GroupState& group_;
  std::stop_token stop_;
  ScheduleNode node_;
  Executor* home_ = nullptr;
  bool stop_seen_ = false;  // under the group's mutex
  bool cancelled_ = false;  // the stop settled the join
  std::optional<std::stop_callback<OnStop>> on_stop_;
};

std::size_t GroupState::failure_count() const noexcept {
  const std::lock_guard lock(mutex_);
  return failures_;
}

std::exception_ptr GroupState::first_failure() const {
  const std::lock_guard lock(mutex_);
  return first_failure_;
}

void GroupState::member_added() noexcept {
  members_.fetch_add(1, std::memory_order_relaxed);
}

void GroupState::member_ended(std::exception_ptr failure) noexcept {
  const bool failed = failure && !(stop_.stop_requested() && is_cancellation(failure));
  if (failed) {
    Scheduler* pool = Scheduler::current();
    if (pool == nullptr || pool->task_failure_reports() == TaskFailureReports::kEachToStderr) {
      report_task_failure(failure);
    }
  }
  GroupJoin* joiner = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (failed && failures_++ == 0) first_failure_ = std::move(failure);
    if (members_.fetch_sub(1, std::memory_order_acq_rel) == 1 && joiner_ != nullptr) {
      joiner = joiner_;
      joiner->take();
    }
  }
  if (joiner != nullptr) joiner->resume();
}

Task<void> join_group(std::shared_ptr<GroupState> group, std::stop_token stop) {
  co_await GroupJoin(*group, std::move(stop));
}

}  // namespace detail

void TaskGroup::spawn(Task<void> task) {
  spawn([task = std::move(task)](const std::stop_token& /*stop*/) mutable {
    return std::move(task);
  });
}

}  // namespace korvo
