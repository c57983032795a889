#pragma once
// Gives way to other work: `co_await yield_now();` suspends the calling coroutine and queues it on
// the executor it runs on, behind what that executor already holds (`Executor::post_yield`).
//
// - A fair turn, not a run-next slot: on a worker of the pool the coroutine goes to the tail of
//   that worker's local queue, so every task queued there runs before it resumes, and other
//   workers may steal it meanwhile. Fresh work waiting in the pool's shared queues (a driving
//   thread's spawns) goes ahead of it too while that local queue is at most half full. Under
//   `block_on` it goes behind what is posted to the driving thread.
// - It resumes on the executor it was suspended on, never inline inside the await.
// - Awaited where no executor runs the calling thread's coroutines, there is nothing to give way
//   to and nowhere to resume: it throws `std::logic_error`.

#include <coroutine>
#include <korvo/runtime/executor.hpp>
#include <stdexcept>

namespace korvo {

class [[nodiscard]] YieldAwaiter {
 public:
  static bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    Executor* executor = current_executor();
    if (executor == nullptr) {
      throw std::logic_error("korvo::yield_now awaited outside any executor");
    }
    node_.handle = waiter;
    executor->post_yield(node_);
  }
  static void await_resume() noexcept {}

 private:
  // In the suspended coroutine's frame, as the awaiter is, for as long as it is queued.
  ScheduleNode node_;
};

inline YieldAwaiter yield_now() noexcept {
  return {};
}

}  // namespace korvo
