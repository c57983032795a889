#pragma once
// Join handles of spawned tasks, the join of one of them, and the join of a whole list of them.
//
// A `JoinHandle<T>` owns the spawned task's join cell, where the task's outcome waits once the task
// has ended (its coroutine and frame are gone by then; the cell is two words, and for a T other
// than void the value too, freed with the outcome). Dropping a handle detaches the task: it runs
// on, and the cell, with any value in it, goes with whichever of the two ends last. A task's result
// type T must be nothrow move constructible.
//
// `co_await handle` (or `co_await handle.join(stop)`) waits for that one task and yields its value,
// or rethrows the exception that ended it (`TaskCancelled` for a task that shutdown never started);
// the handle is empty afterwards. It is driven by the task's end, which resumes the joiner on the
// executor it was suspended on. With a `std::stop_token`, the join is cancellable: a stop requested
// before the task has ended makes it throw `OperationCancelled`, on the joiner's executor; a stop
// already requested when the join starts wins even if the task has ended. A cancelled join leaves
// the handle valid and the task running: join it again, or drop the handle to detach it. When the
// task's end and the stop race, exactly one of them settles the join. Abandoning a join while it
// waits is undefined, as is a second join of the same handle at the same time.
//
// `join_all` completes once every task of the list has ended and yields one outcome per handle, in
// list order: an `Outcome` for `JoinHandle<void>`, a `std::expected<T, std::exception_ptr>`
// otherwise. It is driven by completion wake-ups: each task, as it ends, counts itself down on the
// join, and the last one to end resumes the joiner on the executor it was suspended on. An empty
// list completes at once. Abandoning a `join_all` while it waits is undefined: the tasks it waits
// for hold the address of its frame until they end.

#include <array>
#include <atomic>
#include <cassert>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <korvo/runtime/detail/join_cell.hpp>
#include <korvo/runtime/detail/join_group.hpp>
#include <korvo/runtime/detail/join_wait.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvo {

// Success (the task ran to its end), or failure carrying the exception that escaped it. One pointer
// wide, half of `std::expected<void, std::exception_ptr>`, whose `has_value` and `error` it keeps:
// a join over a million tasks yields a million of them.
class Outcome {
 public:
  Outcome() noexcept = default;
  // A failure; `failure` must not be null.
  explicit Outcome(std::exception_ptr failure) noexcept : failure_(std::move(failure)) {}

  bool has_value() const noexcept { return !failure_; }
  explicit operator bool() const noexcept { return has_value(); }
  // The failure's exception. Only for a failure.
  const std::exception_ptr& error() const noexcept { return failure_; }

 private:
  std::exception_ptr failure_;
};

// What `join_all` yields per task of a `Task<T>`.
template <class T>
using JoinOutcome =
    std::conditional_t<std::is_void_v<T>, Outcome, std::expected<T, std::exception_ptr>>;

// The failure of a spawned task that never started because its scheduler shut down first.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task cancelled: its runtime shut down before it started") {}
};

template <class T = void>
class JoinHandle;

namespace detail {
template <class T>
class JoinAllAwaiter;
}  // namespace detail

// The join of one handle: see the top of this file.
template <class T>
class [[nodiscard]] JoinAwaiter : private detail::JoinWait {
 public:
  JoinAwaiter(JoinHandle<T>& handle, std::stop_token stop) noexcept
      : JoinWait(handle.cell_, std::move(stop)), handle_(handle) {}

  using JoinWait::await_ready;
  using JoinWait::await_suspend;
  T await_resume() {
    settle();
    auto outcome = handle_.take_outcome();
    if (!outcome.has_value()) std::rethrow_exception(outcome.error());
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }

 private:
  JoinHandle<T>& handle_;
};

template <class T>
class JoinHandle {
 public:
  using Cell = detail::JoinCellFor<T>;

  JoinHandle() noexcept = default;
  explicit JoinHandle(Cell* cell) noexcept : cell_(cell) {}
  JoinHandle(JoinHandle&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      cell_ = std::exchange(other.cell_, nullptr);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool valid() const noexcept { return cell_ != nullptr; }
  // Whether the task has ended (its outcome waits for the join). The handle must be valid.
  bool is_finished() const noexcept {
    return cell_->state.load(std::memory_order_acquire) == detail::kJoinCompleted;
  }

  // Waits for the task; cancellable through `stop` (see the top of this file). Throws
  // std::logic_error from the `co_await` when the handle is empty.
  JoinAwaiter<T> join(std::stop_token stop = {}) noexcept {
    return JoinAwaiter<T>(*this, std::move(stop));
  }
  JoinAwaiter<T> operator co_await() noexcept { return join(); }

 private:
  friend class JoinAwaiter<T>;
  friend class detail::JoinAllAwaiter<T>;

  void detach() noexcept {
    if (cell_ == nullptr) return;
    Cell* cell = std::exchange(cell_, nullptr);
    if (cell->state.exchange(detail::kJoinDetached, std::memory_order_acq_rel) ==
        detail::kJoinCompleted) {
      delete cell;
    }
  }

  // The task must have ended. Frees the cell and leaves the handle empty.
  JoinOutcome<T> take_outcome() noexcept {
    Cell* cell = std::exchange(cell_, nullptr);
    std::exception_ptr failure = std::move(cell->failure);
    JoinOutcome<T> outcome = [&]() noexcept {
      if constexpr (std::is_void_v<T>) {
        return failure ? Outcome(std::move(failure)) : Outcome();
      } else if (failure) {
        return JoinOutcome<T>(std::unexpect, std::move(failure));
      } else {
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a task that did not fail returned.
        return JoinOutcome<T>(std::in_place, std::move(*cell->value));
      }
    }();
    delete cell;
    return outcome;
  }

  Cell* cell_ = nullptr;
};

namespace detail {

// Attaches one join group to every task of the list. Tasks that have already ended are collected
// during that pass; the rest count the group down as they end.
template <class T>
class JoinAllAwaiter {
 public:
  JoinAllAwaiter(std::vector<JoinHandle<T>>& handles,
                 std::vector<JoinOutcome<T>>& outcomes) noexcept
      : handles_(handles), outcomes_(outcomes) {}

  bool await_ready() const noexcept { return handles_.empty(); }

  bool await_suspend(std::coroutine_handle<> joiner) noexcept {
    group_.start(joiner, handles_.size());
    std::array<std::size_t, JoinGroup::kShards> already_ended{};
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      prefetch_cell(i + kPrefetchDistance);
      JoinHandle<T>& handle = handles_[i];
      assert(handle.valid());
      const std::size_t shard = JoinGroup::shard_of(i);
      // Most tasks have ended by now, and an ended task's state no longer changes: a plain load
      // tells, where an atomic exchange would take the line from the worker that wrote it.
      std::uintptr_t expected = handle.cell_->state.load(std::memory_order_acquire);
      if (expected != kJoinRunning ||
          !handle.cell_->state.compare_exchange_strong(
              expected, reinterpret_cast<std::uintptr_t>(&group_.shards[shard]),
              std::memory_order_acq_rel, std::memory_order_acquire)) {
        take_outcome_of(i);
        ++already_ended[shard];
      }
    }
    // The group's own count is still held here, so no shard that empties now can complete it.
    for (std::size_t s = 0; s < JoinGroup::kShards; ++s) {
      group_.shards[s].count_down(already_ended[s] + 1);
    }
    // If this brings the count to zero, every task has ended: resume at once.
    return group_.live_shards.fetch_sub(1, std::memory_order_acq_rel) != 1;
  }

  void await_resume() noexcept {
    for (std::size_t i = 0; i < handles_.size(); ++i) {
      prefetch_cell(i + kPrefetchDistance);
      if (handles_[i].valid()) take_outcome_of(i);
    }
  }

 private:
  // Each pass touches one cell per task, written last by whichever worker ran it: asking for the
  // cells a few handles ahead overlaps those cache misses instead of taking them one by one.
  static constexpr std::size_t kPrefetchDistance = 8;
  void prefetch_cell(std::size_t index) const noexcept {
    if (index < handles_.size()) __builtin_prefetch(handles_[index].cell_, 1);
  }

  // Puts the outcome of handle `index` in place of its placeholder, rebuilt rather than assigned:
  // T need not be move assignable.
  void take_outcome_of(std::size_t index) noexcept {
    JoinOutcome<T>* const slot = &outcomes_[index];
    std::destroy_at(slot);
    std::construct_at(slot, handles_[index].take_outcome());
  }

  std::vector<JoinHandle<T>>& handles_;
  std::vector<JoinOutcome<T>>& outcomes_;
  JoinGroup group_;
};

// The coroutine of `join_all`, which owns the list while it waits.
template <class T>
Task<std::vector<JoinOutcome<T>>> join_all_owned(std::vector<JoinHandle<T>> handles) {
  std::vector<JoinOutcome<T>> outcomes;
  if constexpr (std::is_void_v<T>) {
    outcomes.resize(handles.size());
  } else {
    // Placeholders, each replaced by its task's outcome: T need not be default constructible.
    outcomes.reserve(handles.size());
    for (std::size_t i = 0; i < handles.size(); ++i) outcomes.emplace_back(std::unexpect);
  }
  co_await JoinAllAwaiter<T>(handles, outcomes);
  handles.clear();
  co_return outcomes;
}

template <class T>
inline constexpr bool kDependentFalse = false;

}  // namespace detail

template <class T = void>
Task<std::vector<JoinOutcome<T>>> join_all(std::vector<JoinHandle<T>>&& handles) {
  return detail::join_all_owned(std::move(handles));
}

// A list that is not an rvalue would be copied, and join handles are move-only. Its return type is
// the real one's, so that the assertion is the only error.
template <class T>
Task<std::vector<JoinOutcome<T>>> join_all(const std::vector<JoinHandle<T>>& /*handles*/) {
  static_assert(detail::kDependentFalse<T>,
                "korvo::join_all takes the list of handles over: pass std::move(handles)");
  return {};
}

}  // namespace korvo
