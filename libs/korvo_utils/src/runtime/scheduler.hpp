#pragma once
// A work-stealing pool of worker threads that runs spawned tasks and resumed coroutines.
//
// - One named thread per worker ("korvo-worker-N"), each with a bounded local run queue and a
//   run-next slot. A coroutine posted from a worker (a lock hand-off, say) goes to that worker's
//   run-next slot and runs as soon as the current step ends; idle workers steal from the others.
// - Work from other threads goes through a shared injection queue. A thread that drives a task with
//   `block_on` hands its spawns over in batches, so a spawn costs no lock and no system call; the
//   batch is flushed when full and whenever the driving thread is about to sleep.
// - Idle workers spin briefly, then park on a futex; a producer wakes a worker only when one
// sleeps.
// - Destruction stops and joins every worker. Tasks still queued then are not run; callers join
// what
//   they spawn before letting the pool go.

#include <atomic>
#include <cstddef>
#include <korvo/runtime/detail/inject_queue.hpp>
#include <korvo/runtime/detail/parker.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <vector>

namespace korvo {

namespace detail {
struct Worker;
}  // namespace detail

class Scheduler final : public Executor {
 public:
  // Starts `worker_count` workers; needs at least one. Throws std::system_error when a thread
  // cannot start.
  explicit Scheduler(std::size_t worker_count);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  JoinHandle spawn(Task<void> task);
  void post(ScheduleNode& node) noexcept override;
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // The scheduler that `spawn` targets from the calling thread: the pool of a worker thread, or the
  // one a `SpawnScope` installed; nullptr elsewhere.
  static Scheduler* current() noexcept;

  // Makes `scheduler` the calling thread's spawn target. With `batch` set, spawns are handed over
  // in batches and the thread must call `flush_spawns` before it blocks; the scope's end flushes
  // too.
  class SpawnScope {
   public:
    SpawnScope(Scheduler& scheduler, bool batch) noexcept;
    ~SpawnScope();
    SpawnScope(const SpawnScope&) = delete;
    SpawnScope& operator=(const SpawnScope&) = delete;

   private:
    Scheduler* previous_;
    bool previous_batch_;
  };
  static void flush_spawns() noexcept;

 private:
  using Worker = detail::Worker;

  void run_worker(Worker& worker);
  ScheduleNode* find_work(Worker& worker) noexcept;
  ScheduleNode* take_injected(Worker& worker) noexcept;
  ScheduleNode* steal(Worker& worker) noexcept;
  bool has_work() const noexcept;
  bool park(Worker& worker) noexcept;
  void push_local(Worker& worker, ScheduleNode* node) noexcept;
  void inject(detail::NodeList& nodes) noexcept;
  Worker* this_worker() const noexcept;
  void stop() noexcept;

  std::vector<std::unique_ptr<Worker>> workers_;
  detail::InjectQueue inject_;
  detail::Parker parker_;
  std::atomic<bool> stopping_{false};
};

// Spawns onto `Scheduler::current()`, which must exist.
JoinHandle spawn(Task<void> task);

}  // namespace korvo
