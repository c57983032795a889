#pragma once
// An executor for deterministic tests: posted coroutines wait until the test runs them, one at a
// time, in posting order, on the test's own thread. Other threads may post (a lock released
// elsewhere grants a waiter here), so the queue is guarded.

#include <cstddef>
#include <deque>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/task.hpp>
#include <mutex>
#include <stdexcept>

namespace korvo::testing {

class ManualExecutor final : public Executor {
 public:
  void post(ScheduleNode& node) noexcept override {
    std::lock_guard lock(mutex_);
    queue_.push_back(&node);
  }

  bool run_one() {
    ScheduleNode* node = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return false;
      node = queue_.front();
      queue_.pop_front();
    }
    CurrentExecutorScope scope(this);
    node->run();
    return true;
  }

  std::size_t run_all() {
    std::size_t ran = 0;
    while (run_one()) ++ran;
    return ran;
  }

  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::deque<ScheduleNode*> queue_;
};

// A task started by hand on a ManualExecutor: runs until its first suspension at once, and owns its
// frame, so destroying it while suspended abandons the task.
template <class T>
class Started {
 public:
  Started(ManualExecutor& executor, Task<T> task) : handle_(task.release()) {
    CurrentExecutorScope scope(&executor);
    handle_.resume();
  }
  Started(Started&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Started& operator=(Started&&) = delete;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() { abandon(); }

  bool done() const { return handle_ && handle_.done(); }
  void abandon() {
    if (handle_) detail::destroy_frame(std::exchange(handle_, {}));
  }
  T result() { return handle_.promise().take_result(); }

 private:
  typename Task<T>::Handle handle_;
};

// Runs `task` on a fresh ManualExecutor and returns its result; the task must complete without
// waiting (for a cache operation: nothing else holds the lock).
template <class T>
T run_now(Task<T> task) {
  ManualExecutor executor;
  Started<T> started(executor, std::move(task));
  if (!started.done()) throw std::logic_error("task suspended where it should have completed");
  return started.result();
}

}  // namespace korvo::testing
