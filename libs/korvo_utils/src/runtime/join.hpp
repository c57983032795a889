#pragma once
// Join handles of spawned tasks, and the join of a whole list of them.
//
// A `JoinHandle` owns the spawned task's join cell, where the task's outcome waits once the task
// has ended (its coroutine and frame are gone by then; the cell is two words, freed with the
// outcome). Dropping a handle detaches the task: it runs on, and the cell goes with whichever of
// the two ends last.
//
// `join_all` completes once every task of the list has ended and yields one outcome per handle, in
// list order. It is driven by completion wake-ups: each task, as it ends, counts itself down on the
// join, and the last one to end resumes the joiner on the executor it was suspended on. An empty
// list completes at once. Abandoning a `join_all` while it waits is undefined: the tasks it waits
// for hold the address of its frame until they end.

#include <coroutine>
#include <exception>
#include <korvo/runtime/task.hpp>
#include <stdexcept>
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

// The failure of a spawned task that never started because its scheduler shut down first.
class TaskCancelled : public std::runtime_error {
 public:
  TaskCancelled() : std::runtime_error("task cancelled: its runtime shut down before it started") {}
};

class JoinHandle {
 public:
  JoinHandle() noexcept = default;
  explicit JoinHandle(detail::JoinCell* cell) noexcept : cell_(cell) {}
  JoinHandle(JoinHandle&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool valid() const noexcept { return cell_ != nullptr; }
  // Whether the task has ended (its outcome waits for the join). The handle must be valid.
  bool is_finished() const noexcept;

 private:
  friend class JoinAllAwaiter;

  void detach() noexcept;
  // The task must have ended. Frees the cell and leaves the handle empty.
  Outcome take_outcome() noexcept;

  detail::JoinCell* cell_ = nullptr;
};

Task<std::vector<Outcome>> join_all(std::vector<JoinHandle> handles);

}  // namespace korvo
