#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <utility>

namespace korvo {

static_assert(sizeof(Outcome) == sizeof(void*), "the header promises one pointer per outcome");

namespace detail {

// Lives in the frame of `join_all` while it waits. Over-aligned so that its address never collides
// with the join-state constants.
struct alignas(8) JoinGroup {
  std::atomic<std::size_t> remaining{0};
  ScheduleNode waiter;
  Executor* home = nullptr;

  void task_ended() noexcept {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) home->post(waiter);
  }
};

void PromiseBase::finish_spawned(std::coroutine_handle<> self) noexcept {
  const std::exception_ptr& failure = JoinCell::of_frame(self.address()).failure;
  if (failure) report_task_failure(failure);
  complete_spawned(self);
}

void PromiseBase::cancel_unstarted(std::coroutine_handle<> self) noexcept {
  std::exception_ptr& failure = JoinCell::of_frame(self.address()).failure;
  try {
    failure = std::make_exception_ptr(TaskCancelled());
  } catch (...) {
    failure = std::current_exception();
  }
  complete_spawned(self);
}

// The coroutine goes first, so that everything the task held is released before anyone can see
// it ended; the allocation stays for the outcome.
void PromiseBase::complete_spawned(std::coroutine_handle<> self) noexcept {
  JoinCell& cell = JoinCell::of_frame(self.address());
  self.destroy();
  const std::uintptr_t previous = cell.state.exchange(kJoinCompleted, std::memory_order_acq_rel);
  if (previous == kJoinDetached) {
    cell.free_allocation();
  } else if (previous != kJoinRunning) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the join state holds the group's address.
    reinterpret_cast<JoinGroup*>(previous)->task_ended();
  }
}

}  // namespace detail

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    detach();
    cell_ = std::exchange(other.cell_, nullptr);
  }
  return *this;
}

bool JoinHandle::is_finished() const noexcept {
  return cell_->state.load(std::memory_order_acquire) == detail::kJoinCompleted;
}

void JoinHandle::detach() noexcept {
  if (cell_ == nullptr) return;
  detail::JoinCell* cell = std::exchange(cell_, nullptr);
  if (cell->state.exchange(detail::kJoinDetached, std::memory_order_acq_rel) ==
      detail::kJoinCompleted) {
    cell->free_allocation();
  }
}

Outcome JoinHandle::take_outcome() noexcept {
  detail::JoinCell* cell = std::exchange(cell_, nullptr);
  std::exception_ptr failure = std::move(cell->failure);
  cell->free_allocation();
  return failure ? Outcome(std::move(failure)) : Outcome();
}

// Attaches one join group to every task of the list. Tasks that have already ended are collected
// during that pass; the rest count the group down as they end.
class JoinAllAwaiter {
 public:
  JoinAllAwaiter(std::vector<JoinHandle>& handles, std::vector<Outcome>& outcomes) noexcept
      : handles_(handles), outcomes_(outcomes) {}

  bool await_ready() const noexcept { return handles_.empty(); }

  bool await_suspend(std::coroutine_handle<> joiner) noexcept {
    group_.waiter.handle = joiner;
    group_.home = current_executor();
    assert(group_.home != nullptr && "join_all awaited outside any executor");
    // One extra count held by this pass, so that the group cannot complete before it is fully set
    // up.
    group_.remaining.store(handles_.size() + 1, std::memory_order_relaxed);
    const auto group_address = reinterpret_cast<std::uintptr_t>(&group_);
    std::size_t already_ended = 0;
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      prefetch_cell(i + kPrefetchDistance);
      JoinHandle& handle = handles_[i];
      assert(handle.valid());
      std::uintptr_t expected = detail::kJoinRunning;
      if (!handle.cell_->state.compare_exchange_strong(
              expected, group_address, std::memory_order_acq_rel, std::memory_order_acquire)) {
        outcomes_[i] = handle.take_outcome();
        ++already_ended;
      }
    }
    const std::size_t own = already_ended + 1;
    // If this brings the count to zero, every task has ended: resume at once.
    return group_.remaining.fetch_sub(own, std::memory_order_acq_rel) != own;
  }

  void await_resume() noexcept {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      prefetch_cell(i + kPrefetchDistance);
      if (handles_[i].valid()) outcomes_[i] = handles_[i].take_outcome();
    }
  }

 private:
  // Each pass touches one cell per task, written last by whichever worker ran it: asking for the
  // cells a few handles ahead overlaps those cache misses instead of taking them one by one.
  static constexpr std::size_t kPrefetchDistance = 8;
  void prefetch_cell(std::size_t index) const noexcept {
    if (index < handles_.size()) __builtin_prefetch(handles_[index].cell_, 1);
  }

  std::vector<JoinHandle>& handles_;
  std::vector<Outcome>& outcomes_;
  detail::JoinGroup group_;
};

Task<std::vector<Outcome>> join_all(std::vector<JoinHandle> handles) {
  std::vector<Outcome> outcomes(handles.size());
  co_await JoinAllAwaiter(handles, outcomes);
  handles.clear();
  co_return outcomes;
}

}  // namespace korvo
