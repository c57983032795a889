#pragma once
// A work-stealing pool of worker threads that runs spawned tasks and resumed coroutines.
//
// - One named thread per worker ("korvo-worker-N"), each with a bounded local run queue and a
//   run-next slot. A coroutine posted from a worker goes to that worker's run-next slot and runs as
//   soon as the current step ends. Every 32nd step in a row from that slot, one task from the local
//   queue runs first; the posted coroutine keeps its slot, so a chain of hand-offs is never queued
//   behind fresh work.
// - No queue is starved: every 61st step of a worker is a fair turn, whatever its run-next slot,
//   hand-off slot and queue hold. It runs the head of the worker's local queue (on a worker other
//   than the first, a hand-off that has waited in the slot since its last fair turn instead), and
//   looks at the other queues in turn from where its last fair turn stopped (the injection queue,
//   each of the 4 driving threads' queues with its overflow, each other worker's queue, of which
//   it takes one node), taking from the first that holds work. So within 61 x (workers + 4) steps
//   of any worker, each of those queues is looked at, and a hand-off is taken within 2 x 61; and
//   since a node leaves a local queue only to run, to be stolen, or with the whole queue when its
//   worker backs off (below), never to make room (a full queue sends new nodes to the injection
//   queue), and a worker runs the head of its queue at least every 61 steps, what it takes runs
//   within 61 x 256 steps more unless its worker backs off meanwhile.
// - Work keeps its order: queues are first in, first out, and what a worker takes from a shared
//   queue or from another worker goes behind what it already holds. Tasks that a driving thread
//   spawns thus start in about the order they were spawned (exactly, on one worker, when the
//   spawning is over before it starts them), and so do the allocations they make and free: memory
//   used in order is memory the hardware fetches ahead.
// - Contended work gathers on the first worker (korvo-worker-0). A hand-off (`post_handoff`: a
//   lock granted to a waiter) made on another worker goes to the first worker's hand-off slot,
//   which it runs before anything but its fair turn, while that worker is awake and the slot is
//   free; otherwise it is posted as above. An idle worker takes a hand-off from the slot too, so
//   none waits for a long step of the first worker. A chain of lock hand-offs thus stays on one
//   core, and with it the memory that the lock guards and the records its holders allocate and
//   free.
// - Idle workers search in bounded number (see detail/idle_workers.hpp): a worker out of work of
//   its own takes from the injection queue, and then, while fewer than half the workers (at most
//   2) search, looks at the driving threads' queues and the other workers' queues for a few rounds
//   over about 10 us, taking half of what a queue holds with one claim; then it parks on a futex.
//   A producer wakes a sleeper only when nobody searches, and the last searcher to find work wakes
//   one to search in its place; a woken sleeper counts as searching from the moment it is woken. So
//   a burst draws in one worker after another while it lasts, and the driving thread of a million
//   spawns is not a line that every idle worker hammers: with a searcher per worker, peerdrill's
//   read phases took 5 to 6 times as long on 8 and 15 cores as on 4.
// - A thread that drives a task with `block_on` spawns into a run queue of its own, from which
//   workers take as they would from each other's: a spawn costs no lock and no system call, and
//   is visible to the workers at once, whatever the driving thread does next. When that queue is
//   full, its oldest tasks move to the shared injection queue as one chunk of pointers, which
//   workers take without touching the tasks themselves; chunks come from slabs that the pool
//   allocates as its backlog first grows and reuses until it is destroyed. Work from any other
//   outside thread goes through the injection queue one by one, linked through the tasks, with no
//   allocation.
// - Back-pressure on driving threads: when a driving thread's queue overflows while more than
//   `kMaxDrivingBacklog` tasks wait in the injection queue, its spawn waits (on a futex) until the
//   workers have taken that backlog down to half. A driving thread spawns far faster than workers
//   run tasks that do real work; unbounded, a loop of a million spawns left most of its tasks
//   waiting, their frames written and evicted from the caches before they ran, and the queue held
//   chunks for all of them. Tasks that only suspend never hold the backlog up, since a suspended
//   task leaves its worker; a task that blocks its worker thread on something the driving thread
//   does after a long spawn loop can deadlock it.
// - Frames go back to the driving threads: the frame of a task that a driving thread spawned is,
//   once the task has ended, collected by the worker that ran it, handed to the pool in batches of
//   256, and freed by a driving thread the next time it spawns, goes to sleep in `block_on` or
//   ends its scope (with one driving thread, the one that spawned the task); while no driving
//   thread is there and awake, the worker frees each batch itself. A frame freed on a thread other
//   than the one that allocated it costs an atomic update in the allocator, on memory that the
//   spawning thread keeps using. Frames of other spawns are freed where their task ends.
// - Contention back-off: when a worker's fresh tasks keep ending up queued on a contended lock (2
//   in a row), a worker other than the first stops taking fresh work for a while: that worker
//   itself, or, when it is the first worker whose tasks queue, the next other worker to look for
//   fresh work. It sleeps rather than spins: 50 us at first, doubling while its tasks keep queuing,
//   never more than 2 ms at a time; it shrinks back to 50 us once 1024 of its fresh tasks in a row
//   have taken their lock without queuing. A worker backs off only with an empty run-next slot,
//   hands whatever its queue holds to the injection queue first, and never backs off when it is
//   the last worker still active; the first worker never backs off. So a granted waiter or any
//   resumed coroutine is never stalled behind a sleeping worker. Fresh work meanwhile runs on the
//   first worker, where the lock is free more often than not: a lock handed from core to core
//   costs far more than the work it guards.
// - Destruction stops every worker after the step it is running and joins them. Tasks that were
//   spawned but never started are not run: each ends at once with a `TaskCancelled` failure, its
//   frame freed then and its join cell with its join handle (at once if detached). A coroutine
//   suspended at that point (waiting for a lock, a timer or a join, or queued to resume) is
//   neither resumed nor freed: it belongs to its parent, or for a spawned task to no one the pool
//   can reach, so it is leaked (with the join cell of a detached task). Join what you spawn
//   before letting the pool go.
//
// Each mechanism above that is not plain work stealing was measured against the pool without it,
// on peerdrill (medians of 3 alternated runs at 2, 4, 8 and 15 cores), and is kept because it wins
// at every core count: without the hand-off slot, Remove took 500-630 ms instead of 270-300;
// without the back-off, Set took 720-890 ms instead of 350-400; without the driving threads'
// queues (spawns through the injection queue), Read took 290-1310 ms instead of 140-180; without
// frames going back to the driving thread, 240-620 ms. The back-pressure costs no time within the
// runs' spread and keeps the peak resident memory at 0.63-0.74 GB instead of 0.77-0.79.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/detail/frame_return.hpp>
#include <korvo/runtime/detail/idle_workers.hpp>
#include <korvo/runtime/detail/inject_queue.hpp>
#include <korvo/runtime/detail/local_queue.hpp>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvo {

class IoDriver;

namespace detail {
struct Worker;
}  // namespace detail

class Scheduler final : public Executor {
 public:
  // Starts `worker_count` workers. `timers` is the driver that sleeps in tasks of this pool wait on
  // (the runtime's; none for a bare pool), and must outlive the pool. `reports` says whether a
  // spawned task that fails is reported on standard error by the worker that ran it. Throws
  // std::system_error: `invalid_argument` for zero workers, or the system's error when a thread
  // cannot start.
  explicit Scheduler(std::size_t worker_count, IoDriver* timers = nullptr,
                     TaskFailureReports reports = TaskFailureReports::kEachToStderr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Tasks waiting in the injection queue beyond which a driving thread's spawn waits for the
  // workers to take half of them.
  static constexpr std::size_t kMaxDrivingBacklog = 65536;

  // From a driving thread, may wait for the backlog (see above). Throws std::bad_alloc when the
  // task's join cell cannot be allocated, or a driving thread's full queue cannot get a chunk to
  // move its oldest tasks into (the pool keeps what it allocated for that until it is destroyed);
  // the task is then not spawned and is destroyed with `task`; std::logic_error for an empty task
  // or one that already ran (see task.hpp). A `Task<T>`'s value waits in its join cell for the
  // handle (see join.hpp).
  template <class T>
  JoinHandle<T> spawn(Task<T> task);
  void post(ScheduleNode& node) noexcept override;
  void post_handoff(ScheduleNode& node) noexcept override;
  // On a worker, to the tail of its local queue, behind everything it holds and, while that queue
  // is at most half full, behind the fresh work it first takes from the shared queues; elsewhere as
  // `post`.
  void post_yield(ScheduleNode& node) noexcept override;
  // From outside the pool, one push to the injection queue and one wake-up for the whole chain.
  void post_all(ScheduleNode* first) noexcept override;
  std::uint64_t lifetime() const noexcept override { return life_.number(); }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  IoDriver* timers() const noexcept { return timers_; }
  TaskFailureReports task_failure_reports() const noexcept { return failure_reports_; }

  // The scheduler that `spawn` targets from the calling thread: the pool of a worker thread, or the
  // one a `SpawnScope` installed; nullptr elsewhere.
  static Scheduler* current() noexcept;

  // Makes `scheduler` the calling thread's spawn target for the scope's lifetime. A driving scope
  // gives the thread a run queue of its own to spawn into (while one of the pool's few such queues
  // is free; otherwise spawns go through the injection queue).
  class SpawnScope {
   public:
    SpawnScope(Scheduler& scheduler, bool driving) noexcept;
    ~SpawnScope();
    SpawnScope(const SpawnScope&) = delete;
    SpawnScope& operator=(const SpawnScope&) = delete;

    // A driving thread calls this as it goes to sleep (true) and as it wakes (false): while it
    // sleeps it takes no frames back, so the workers free those of its tasks that end meanwhile
    // instead of keeping them for when it wakes.
    void set_asleep(bool asleep) noexcept;

   private:
    Scheduler* previous_;
    detail::LocalQueue* previous_feeder_;
  };

 private:
  using Worker = detail::Worker;
  static constexpr std::size_t kFeeders = detail::InjectQueue::kSources;

  // Where a spawn from the calling thread goes, with what it had to allocate first.
  struct Launch {
    Worker* worker;
    detail::LocalQueue* feeder;
    detail::NodeChunk* overflow;
  };
  // May wait for the backlog and throw std::bad_alloc, before any task is handed over.
  Launch prepare_launch();
  // Queues a released task frame, whose header takes `cell_word` (its join cell's address and
  // flags).
  void launch(const Launch& launch, std::coroutine_handle<> frame, ScheduleNode& node,
              std::uintptr_t cell_word) noexcept;

  void run_worker(Worker& worker);
  ScheduleNode* find_work(Worker& worker) noexcept;
  ScheduleNode* fair_turn(Worker& worker) noexcept;
  bool take_from(Worker& worker, std::size_t source) noexcept;
  bool take_injected(Worker& worker, std::uint32_t source) noexcept;
  bool take_shared(Worker& worker) noexcept;
  ScheduleNode* search(Worker& worker) noexcept;
  ScheduleNode* steal(Worker& worker) noexcept;
  bool steal_from(Worker& worker, detail::LocalQueue& victim) noexcept;
  bool has_work() const noexcept;
  bool park(Worker& worker) noexcept;
  void back_off(Worker& worker) noexcept;
  ScheduleNode* take_handoff() noexcept;
  void push_local(Worker& worker, ScheduleNode* node) noexcept;
  void push_to(detail::LocalQueue& queue, ScheduleNode* node) noexcept;
  void feed(detail::LocalQueue& feeder, ScheduleNode* node, detail::NodeChunk* overflow) noexcept;
  std::uint32_t feeder_index(const detail::LocalQueue& feeder) const noexcept;
  void wait_for_backlog() noexcept;
  void note_backlog_taken() noexcept;
  void inject(detail::NodeList& nodes) noexcept;
  Worker* this_worker() const noexcept;
  void stop() noexcept;
  void cancel_unstarted() noexcept;

  // First, so that it goes last: the workers' batches of ended frames end up here.
  detail::FrameReturn frame_return_;
  IoDriver* timers_;
  std::vector<std::unique_ptr<Worker>> workers_;
  detail::InjectQueue inject_;
  std::array<detail::LocalQueue, kFeeders> feeders_;
  std::array<std::atomic<bool>, kFeeders> feeder_claimed_{};
  detail::IdleWorkers idle_;
  std::atomic<std::size_t> active_workers_;
  std::atomic<bool> stopping_{false};
  // The first worker's hand-off slot (see post_handoff), and whether that worker is awake to take
  // it.
  alignas(64) std::atomic<ScheduleNode*> handoff_slot_{nullptr};
  std::atomic<bool> first_awake_{true};
  // Set when the first worker's fresh tasks keep queuing: the next other worker to look for fresh
  // work backs off in its place.
  std::atomic<bool> first_contended_{false};
  // Read only as a task fails; kept in the padding before the next cache line, so that the fields
  // around it keep their places.
  TaskFailureReports failure_reports_;
  // Driving threads waiting for the backlog, and the futex they wait on: bumped whenever a worker
  // takes the backlog down to half while one waits.
  alignas(64) std::atomic<std::uint32_t> backlog_waiters_{0};
  std::atomic<std::uint32_t> backlog_drained_{0};
  // Last, so that it goes first: a stop that comes once the pool is going posts nothing into it.
  detail::LiveExecutor life_;
};

template <class T>
JoinHandle<T> Scheduler::spawn(Task<T> task) {
  task.expect_to_run("spawned");
  using Cell = detail::JoinCellFor<T>;
  auto cell = std::make_unique<Cell>();
  const Launch where = prepare_launch();
  auto handle = task.release();
  std::uintptr_t cell_word =
      reinterpret_cast<std::uintptr_t>(static_cast<detail::JoinCell*>(cell.get()));
  if constexpr (!std::is_void_v<T>) cell_word |= detail::FrameHeader::kTypedCell;
  JoinHandle<T> join(cell.release());
  launch(where, handle, handle.promise().node_, cell_word);
  return join;
}
extern template JoinHandle<> Scheduler::spawn(Task<> task);

namespace detail {
// `Scheduler::current()`, or std::logic_error on a thread outside any runtime.
Scheduler& spawn_target();

// Called by the lock when the running coroutine has to queue for it; the scheduler's contention
// back-off counts these. Not for users: an internal link between the lock and the pool.
void note_contended_wait() noexcept;
}  // namespace detail

// Spawns onto `Scheduler::current()`; throws as `Scheduler::spawn` does, and std::logic_error on a
// thread outside any runtime, where there is none.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return detail::spawn_target().spawn(std::move(task));
}

}  // namespace korvo
