#include <korvo/runtime/block_on.hpp>

namespace korvo {

void BlockingDriver::post(ScheduleNode& node) noexcept {
  // Notify under the mutex: once the driving thread sees the node it may finish and destroy the
  // driver, so nothing may touch it after the mutex is released.
  std::lock_guard lock(mutex_);
  posted_.push_back(&node);
  ready_.notify_one();
}

void BlockingDriver::drive(Scheduler& scheduler, std::coroutine_handle<> top) {
  CurrentExecutorScope executor_scope(this);
  Scheduler::SpawnScope spawn_scope(scheduler, true);
  top.resume();
  // Once `top` is done, what is still posted here belongs to no task any more (the grant of a lock
  // request the task abandoned after it was granted): running it frees it. Nothing can be posted
  // after the queue is found empty then: the lock posts a grant before an abandoning request can
  // see it, so no grant is owed to a driver whose task is done.
  for (;;) {
    ScheduleNode* node = nullptr;
    {
      std::unique_lock lock(mutex_);
      if (posted_.empty()) {
        if (top.done()) return;
        // Stepping aside frees the frames that came back so far: not under the mutex, which the
        // workers that post here would wait for meanwhile.
        lock.unlock();
        spawn_scope.set_asleep(true);
        lock.lock();
        ready_.wait(lock, [this] { return !posted_.empty(); });
        spawn_scope.set_asleep(false);
      }
      node = posted_.pop_front();
    }
    node->run();
  }
}

}  // namespace korvo
