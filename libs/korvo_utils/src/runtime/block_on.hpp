#pragma once
// Drives one top-level task on the calling thread until it completes.
//
// The calling thread runs the task's steps itself and sleeps while the task waits; whatever the
// task awaits resumes it back on this thread. The thread is never a worker and never runs a spawned
// task. Spawns made by the task go to `scheduler` through a run queue of the driving thread's own,
// from which the workers take them at once.
//
// Calling it inside a task (on a worker, or in a task that another `block_on` drives) throws
// `std::logic_error`: it would block a thread that tasks may need to go on (a one-worker runtime's
// only worker, say, for the spawns of the task it drives), and could wait for ever. So does an
// empty task, or one that already ran.

#include <condition_variable>
#include <coroutine>
#include <korvo/runtime/detail/node_list.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/task.hpp>
#include <mutex>
#include <stdexcept>

namespace korvo {

class BlockingDriver final : public Executor {
 public:
  void post(ScheduleNode& node) noexcept override;
  // Runs `top` and every step posted back to this driver until `top` is done, then whatever is
  // still posted here.
  void drive(Scheduler& scheduler, std::coroutine_handle<> top);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  detail::NodeList posted_;
};

template <class T>
T block_on(Scheduler& scheduler, Task<T> task) {
  if (current_executor() != nullptr) {
    throw std::logic_error("korvo::block_on called inside a task; await the task there instead");
  }
  task.expect_to_run("passed to block_on");
  auto handle = task.release();
  struct Release {
    Task<T>::Handle handle;
    ~Release() { detail::destroy_frame(handle); }
  } release{handle};
  BlockingDriver driver;
  driver.drive(scheduler, handle);
  return handle.promise().take_result();
}

}  // namespace korvo
