#pragma once
// A group of spawned tasks with one stop and one join, such as the connections of a server:
//
//   TaskGroup connections;
//   connections.spawn([stream = std::move(stream)](std::stop_token stop) mutable -> Task<void> {
//     while (auto line = co_await stream.read_line(stop)) { ... }
//   });
//   ...
//   connections.request_stop();
//   co_await connections.join();
//
// - `spawn(make)` calls `make(token)` with the group's stop token and spawns the task it returns
//   onto the runtime's worker pool (as `korvo::spawn` does: from a worker or a `block_on` task,
//   else std::logic_error). The callable is kept in the spawned task's frame until the task ends,
//   so a lambda coroutine's captures live as long as its body runs: capture by value there.
//   `spawn(task)` takes a task made beforehand, which gets the token from `get_token()` if at all.
//   Both throw std::bad_alloc when the task cannot be spawned; it is then not a member.
// - `spawn`, `request_stop`, `get_token` and the counts may be called from several tasks at once.
// - A member is counted while it runs and forgotten as it ends: nothing is kept per ended member,
//   so a group that lives as long as a server and spawns a task per connection stays small.
// - `request_stop()` requests the group's stop token, from any thread; the members see it
//   through their tokens and end as they choose. Members spawned after it get a requested token.
// - Failures: a member that ends by throwing fails, except with `OperationCancelled` once the
//   group's stop was requested (how a stopped member ends most often). Each failure is reported
//   on standard error as a spawned task's would be (unless the runtime was built with
//   `TaskFailureReports::kNone`), counted in `failure_count()`, and the first is kept in
//   `first_failure()`. A failure stops nothing else: the group's stop is the owner's to request.
// - `co_await group.join(stop)` completes once the group has no member left (at once for an empty
//   group), members spawned meanwhile included; it yields nothing and throws nothing of the
//   members'. It resumes the joiner on the executor it was suspended on. `stop` (the caller's own
//   token, not the group's) gives up the wait: the join throws `OperationCancelled` and the
//   members run on; a stop already requested when the join starts wins even over an empty group.
//   When a member's end and the stop race, exactly one settles the join. One join at a time;
//   abandoning a waiting join is undefined: give it up through its stop instead. For a grace
//   period: `co_await with_timeout(grace, [&](std::stop_token s) { return group.join(s); })`.
// - Destroying a group requests its stop and detaches its members: they run on, each holding the
//   group's shared state until it ends, and nobody waits for them or keeps their failures any
//   more (each is still reported). Join a group before its members' work stops mattering (what
//   they borrow, the runtime itself). At runtime shutdown, as for any spawned task, members not
//   yet started never run and members still suspended are leaked (scheduler.hpp).

#include <atomic>
#include <cstddef>
#include <exception>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace korvo {

namespace detail {

class GroupJoin;

// What a group shares with its members, which may outlive the group itself.
class GroupState {
 public:
  std::stop_token token() const noexcept { return stop_.get_token(); }
  void request_stop() noexcept { stop_.request_stop(); }
  std::size_t size() const noexcept { return members_.load(std::memory_order_acquire); }
  std::size_t failure_count() const noexcept;
  std::exception_ptr first_failure() const;

  void member_added() noexcept;
  // Counts the member out (and its failure, if any), and resumes the joiner with the last one.
  void member_ended(std::exception_ptr failure) noexcept;

 private:
  friend class GroupJoin;

  std::stop_source stop_;
  std::atomic<std::size_t> members_{0};
  // Guards the joiner's registration against the last member's end and the joiner's stop.
  mutable std::mutex mutex_;
  GroupJoin* joiner_ = nullptr;
  std::size_t failures_ = 0;
  std::exception_ptr first_failure_;
};

// The spawned task of a member: runs its body, then drops the callable, and with it what it
// captured, before the member is counted out, so that a join never completes before that.
template <class Make>
Task<void> run_group_member(std::shared_ptr<GroupState> group, std::optional<Make> make) {
  std::exception_ptr failure;
  try {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): set until the body has ended.
    co_await (*make)(group->token());
  } catch (...) {
    failure = std::current_exception();
  }
  make.reset();
  group->member_ended(std::move(failure));
}

Task<void> join_group(std::shared_ptr<GroupState> group, std::stop_token stop);

}  // namespace detail

class TaskGroup {
 public:
  TaskGroup() = default;
  // Requests the stop and detaches the members (see above).
  ~TaskGroup() { state_->request_stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <class Make>
  requires std::is_invocable_r_v<Task<void>, Make&, std::stop_token> void spawn(Make make) {
    state_->member_added();
    try {
      korvo::spawn(detail::run_group_member(state_, std::optional<Make>(std::move(make))));
    } catch (...) {
      state_->member_ended(nullptr);
      throw;
    }
  }
  void spawn(Task<void> task);

  std::stop_token get_token() const noexcept { return state_->token(); }
  void request_stop() noexcept { state_->request_stop(); }
  // Members that have not ended yet.
  std::size_t size() const noexcept { return state_->size(); }
  std::size_t failure_count() const noexcept { return state_->failure_count(); }
  // The first failure, or null.
  std::exception_ptr first_failure() const { return state_->first_failure(); }

  // Waits until the group has no member; see above. The group may go before the join completes.
  Task<void> join(std::stop_token stop = {}) const {
    return detail::join_group(state_, std::move(stop));
  }

 private:
  std::shared_ptr<detail::GroupState> state_ = std::make_shared<detail::GroupState>();
};

}  // namespace korvo
