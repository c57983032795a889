#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/detail/frame_return.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <utility>

namespace korvo {

static_assert(sizeof(Outcome) == sizeof(void*), "the header promises one pointer per outcome");

namespace detail {

struct JoinGroup;

// One share of a join group's countdown. Its address, in the join state of each task it counts,
// tells the task where to count itself down. Padded to two cache lines, so that the count has a
// line of its own wherever the shard starts: aligning it to a line would over-align the frame of
// `join_all`, which measured 18 MiB more peak memory in a million-task run under GCC 12.
struct JoinShard {
  std::atomic<std::size_t> remaining{0};
  JoinGroup* group = nullptr;
  std::array<std::byte, 128 - sizeof(std::atomic<std::size_t>) - sizeof(JoinGroup*)> padding{};

  // Counts `count` tasks down; the shard that empties counts the group down.
  void count_down(std::size_t count) noexcept;
};
static_assert(alignof(JoinShard) > kJoinDetached,
              "a shard's address must not read as a join state");

// Lives in the frame of `join_all` while it waits. Each task counts itself down on one shard, and
// the shards count down the group as they empty: tasks spawned in a row go to one shard, and
// workers take tasks in runs of consecutive ones, so the workers that end them seldom write one
// line by turns, as they would with a single count.
struct JoinGroup {
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kRun = 8;  // consecutive tasks per shard before the next one

  static std::size_t shard_of(std::size_t index) noexcept { return index / kRun % kShards; }
  // How many of the tasks at indexes 0 .. count-1 count down on `shard`.
  static std::size_t tasks_of(std::size_t shard, std::size_t count) noexcept {
    constexpr std::size_t kCycle = kRun * kShards;
    const std::size_t rest = count % kCycle;
    const std::size_t start = shard * kRun;
    return count / kCycle * kRun + (rest > start ? std::min(rest - start, kRun) : 0);
  }

  std::array<JoinShard, kShards> shards;
  std::atomic<std::size_t> live_shards{0};
  ScheduleNode waiter;
  Executor* home = nullptr;

  void shard_ended() noexcept {
    if (live_shards.fetch_sub(1, std::memory_order_acq_rel) == 1) home->post(waiter);
  }
};

void JoinShard::count_down(std::size_t count) noexcept {
  if (remaining.fetch_sub(count, std::memory_order_acq_rel) == count) group->shard_ended();
}

void PromiseBase::finish_spawned(std::coroutine_handle<> self) noexcept {
  const std::exception_ptr& failure = FrameHeader::of_frame(self.address()).failure;
  if (failure) report_task_failure(failure);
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
  if (header.failure) cell.failure = std::move(header.failure);
  self.destroy();
  FrameReturn::release(header);
  const std::uintptr_t previous = cell.state.exchange(kJoinCompleted, std::memory_order_acq_rel);
  if (previous == kJoinDetached) {
    delete &cell;
  } else if (previous != kJoinRunning) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the join state holds the shard's address.
    reinterpret_cast<JoinShard*>(previous)->count_down(1);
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
    delete cell;
  }
}

Outcome JoinHandle::take_outcome() noexcept {
  detail::JoinCell* cell = std::exchange(cell_, nullptr);
  std::exception_ptr failure = std::move(cell->failure);
  delete cell;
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
    // Every shard, and the group, hold one extra count for this pass, so that nothing completes
    // before the pass has set everything up.
    for (std::size_t s = 0; s < detail::JoinGroup::kShards; ++s) {
      group_.shards[s].group = &group_;
      group_.shards[s].remaining.store(detail::JoinGroup::tasks_of(s, handles_.size()) + 1,
                                       std::memory_order_relaxed);
    }
    group_.live_shards.store(detail::JoinGroup::kShards + 1, std::memory_order_relaxed);

    std::array<std::size_t, detail::JoinGroup::kShards> already_ended{};
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      prefetch_cell(i + kPrefetchDistance);
      JoinHandle& handle = handles_[i];
      assert(handle.valid());
      const std::size_t shard = detail::JoinGroup::shard_of(i);
      // Most tasks have ended by now, and an ended task's state no longer changes: a plain load
      // tells, where an atomic exchange would take the line from the worker that wrote it.
      std::uintptr_t expected = handle.cell_->state.load(std::memory_order_acquire);
      if (expected != detail::kJoinRunning ||
          !handle.cell_->state.compare_exchange_strong(
              expected, reinterpret_cast<std::uintptr_t>(&group_.shards[shard]),
              std::memory_order_acq_rel, std::memory_order_acquire)) {
        outcomes_[i] = handle.take_outcome();
        ++already_ended[shard];
      }
    }
    // The group's own count is still held here, so no shard that empties now can complete it.
    for (std::size_t s = 0; s < detail::JoinGroup::kShards; ++s) {
      group_.shards[s].count_down(already_ended[s] + 1);
    }
    // If this brings the count to zero, every task has ended: resume at once.
    return group_.live_shards.fetch_sub(1, std::memory_order_acq_rel) != 1;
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
