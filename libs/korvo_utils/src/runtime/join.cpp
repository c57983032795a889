#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <new>
#include <utility>

namespace korvo {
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

namespace {

// Frames are aligned for any type; the cell goes at the next such boundary after the frame.
constexpr std::size_t kFrameAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t cell_offset(std::size_t frame_size) noexcept {
  return (frame_size + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

std::size_t allocation_size(std::size_t frame_size) noexcept {
  return cell_offset(frame_size) + sizeof(JoinCell);
}

// Cells allocated on this thread whose promise has not been constructed yet. A frame's parameters
// are copied between its allocation and its promise's construction, and a copy may itself start
// a coroutine, so this is a stack.
thread_local JoinCell* tls_unclaimed = nullptr;

}  // namespace

JoinCell* JoinCell::of_frame(void* frame, std::size_t frame_size) noexcept {
  return std::launder(
      reinterpret_cast<JoinCell*>(static_cast<char*>(frame) + cell_offset(frame_size)));
}

void JoinCell::free_allocation() noexcept {
  const std::size_t frame_size = this->frame_size;
  char* frame = reinterpret_cast<char*>(this) - cell_offset(frame_size);
  this->~JoinCell();
  ::operator delete(frame, allocation_size(frame_size));
}

void* PromiseBase::operator new(std::size_t frame_size) {
  void* frame = ::operator new(allocation_size(frame_size));
  auto* cell = ::new (static_cast<char*>(frame) + cell_offset(frame_size)) JoinCell;
  cell->frame_size = frame_size;
  cell->unclaimed_below = std::exchange(tls_unclaimed, cell);
  return frame;
}

void PromiseBase::operator delete(void* frame, std::size_t frame_size) noexcept {
  JoinCell* cell = JoinCell::of_frame(frame, frame_size);
  // A parameter copy that threw: the promise never claimed its cell.
  if (tls_unclaimed == cell) tls_unclaimed = cell->unclaimed_below;
  // A spawned task's allocation outlives its coroutine until the outcome has been taken.
  if (cell->state.load(std::memory_order_acquire) != kNotSpawned) return;
  cell->free_allocation();
}

PromiseBase::PromiseBase() noexcept : join_cell_(tls_unclaimed) {
  assert(join_cell_ != nullptr && "a task promise constructed outside its frame");
  tls_unclaimed = join_cell_->unclaimed_below;
}

void PromiseBase::finish_spawned(std::coroutine_handle<> self) noexcept {
  if (exception_) report_task_failure(exception_);
  complete_spawned(self);
}

void PromiseBase::cancel_unstarted(std::coroutine_handle<> self) noexcept {
  try {
    exception_ = std::make_exception_ptr(TaskCancelled());
  } catch (...) {
    exception_ = std::current_exception();
  }
  complete_spawned(self);
}

// The coroutine goes first, so that everything the task held is released before anyone can see
// it ended; the allocation stays for the outcome.
void PromiseBase::complete_spawned(std::coroutine_handle<> self) noexcept {
  JoinCell* cell = join_cell_;
  cell->failure = std::move(exception_);
  self.destroy();
  const std::uintptr_t previous = cell->state.exchange(kJoinCompleted, std::memory_order_acq_rel);
  if (previous == kJoinDetached) {
    cell->free_allocation();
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
  if (failure) return std::unexpected(std::move(failure));
  return {};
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
      if (handles_[i].valid()) outcomes_[i] = handles_[i].take_outcome();
    }
  }

 private:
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
