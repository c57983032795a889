#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/frame_return.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <stdexcept>
#include <utility>

namespace korvo {

static_assert(sizeof(Outcome) == sizeof(void*), "the header promises one pointer per outcome");
static_assert(sizeof(JoinHandle<>) == sizeof(void*));

namespace detail {

void JoinShard::count_down(std::size_t count) noexcept {
  if (remaining.fetch_sub(count, std::memory_order_acq_rel) == count) group->shard_ended();
}

void JoinGroup::start(std::coroutine_handle<> joiner, std::size_t count) noexcept {
  waiter.handle = joiner;
  home = current_executor();
  assert(home != nullptr && "join_all awaited outside any executor");
  for (std::size_t s = 0; s < kShards; ++s) {
    shards[s].group = this;
    shards[s].remaining.store(tasks_of(s, count) + 1, std::memory_order_relaxed);
  }
  live_shards.store(kShards + 1, std::memory_order_relaxed);
}

bool JoinWait::await_ready() {
  if (cell_ == nullptr) {
    throw std::logic_error(
        "korvo::JoinHandle joined while empty: it was joined before or moved from");
  }
  cancelled_ = stop_.stop_requested();
  return cancelled_ || cell_->state.load(std::memory_order_acquire) == kJoinCompleted;
}

bool JoinWait::await_suspend(std::coroutine_handle<> joiner) noexcept {
  node_.handle = joiner;
  home_ = current_executor();
  assert(home_ != nullptr && "a join handle awaited outside any executor");
  if (stop_.stop_possible()) on_stop_.emplace(stop_, OnStop{this});
  std::uintptr_t state = kJoinRunning;
  if (cell_->state.compare_exchange_strong(state, waiting_state(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    return true;
  }
  if (state == kJoinStopped) {
    cancelled_ = true;
    // Fails only when the task has ended meanwhile, which leaves its outcome for a later join.
    cell_->state.compare_exchange_strong(state, kJoinRunning, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }
  return false;
}

void JoinWait::on_stop() noexcept {
  std::uintptr_t state = cell_->state.load(std::memory_order_acquire);
  for (;;) {
    if (state == waiting_state()) {
      if (cell_->state.compare_exchange_weak(state, kJoinRunning, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        cancelled_ = true;
        home_->post(node_);
        return;
      }
    } else if (state == kJoinRunning) {
      // Still setting up, on the joiner's thread: it finds this instead of running.
      if (cell_->state.compare_exchange_weak(state, kJoinStopped, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        return;
      }
    } else {
      return;  // the task has ended, and its end settles the join
    }
  }
}

void JoinWait::settle() {
  // Waits for a stop callback running on another thread: it may still be reading the cell, which
  // the join frees next.
  on_stop_.reset();
  if (cancelled_) throw OperationCancelled();
}

void JoinWait::wake(std::uintptr_t state) noexcept {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the join state holds the join's address.
  auto* wait = reinterpret_cast<JoinWait*>(state & ~std::uintptr_t{kJoinWaitTag});
  wait->home_->post(wait->node_);
}

namespace {

// A spawned task ends on a worker of the pool it was spawned onto, whose setting decides.
bool reported_here() noexcept {
  const Scheduler* pool = Scheduler::current();
  return pool == nullptr || pool->task_failure_reports() == TaskFailureReports::kEachToStderr;
}

}  // namespace

void PromiseBase::finish_spawned(std::coroutine_handle<> self) noexcept {
  const std::exception_ptr& failure = FrameHeader::of_frame(self.address()).failure;
  if (failure && reported_here()) report_task_failure(failure);
  complete_spawned(self);
}

void PromiseBase::cancel_unstarted(std::coroutine_handle<> self) noexcept {
  std::exception_ptr& failure = FrameHeader::of_frame(self.address()).failure;
  try {
    failure = std::make_exception_ptr(TaskCancelled());
  } catch (...) {
    failure = std::current_exception();
  }
  complete_spawned(self);
}

// The coroutine and its frame go first, so that everything the task held is released before
// anyone can see it ended; the outcome stays in the join cell.
void PromiseBase::complete_spawned(std::coroutine_handle<> self) noexcept {
  FrameHeader& header = FrameHeader::of_frame(self.address());
  JoinCell& cell = header.join_cell();
  const bool typed = header.typed_cell();
  if (header.failure) cell.failure = std::move(header.failure);
  self.destroy();
  FrameReturn::release(header);
  const std::uintptr_t previous = cell.state.exchange(kJoinCompleted, std::memory_order_acq_rel);
  if (previous == kJoinDetached) {
    if (typed) {
      auto& typed_cell = static_cast<TypedJoinCellBase&>(cell);
      typed_cell.free(typed_cell);
    } else {
      delete &cell;
    }
  } else if (previous > kJoinStopped) {
    if ((previous & kJoinWaitTag) != 0) {
      JoinWait::wake(previous);
    } else {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the join state holds the shard's address.
      reinterpret_cast<JoinShard*>(previous)->count_down(1);
    }
  }
}

}  // namespace detail

}  // namespace korvo
