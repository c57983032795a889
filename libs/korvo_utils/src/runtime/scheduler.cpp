#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <korvo/runtime/scheduler.hpp>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace korvo {
namespace {

// Consecutive run-next hand-offs before the local queue gets a turn.
constexpr unsigned kMaxRunNextStreak = 32;
// Every this many steps, whatever its own slots hold, a worker takes its fair turn (see fair_turn).
constexpr unsigned kFairTurnInterval = 61;
// Rounds of looking at every queue before a searching worker parks, with a pause after each that
// starts at kFirstPause spin-loop hints and doubles: about 10 us in all. Parking sooner made the
// driving thread of a million spawns wake sleepers far more often, and each wake is a system call
// on the thread that everyone waits for.
constexpr int kSearchRounds = 6;
constexpr int kFirstPause = 16;
// Contention back-off: fresh tasks in a row that ended queued on a contended lock before a worker
// backs off; the bounds of one back-off; and the fresh tasks in a row that took their lock without
// queuing before the back-off shrinks to its minimum again.
constexpr unsigned kContendedStreakToBackOff = 2;
constexpr std::chrono::microseconds kMinBackOff{50};
constexpr std::chrono::microseconds kMaxBackOff{2000};
constexpr unsigned kFreeStreakToReset = 1024;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct SpawnTarget {
  Scheduler* scheduler = nullptr;
  detail::LocalQueue* feeder = nullptr;
};
thread_local SpawnTarget tls_spawn;
thread_local std::uint64_t tls_contended_waits = 0;

// Tags the node of a spawned task that has not started, so that shutdown can tell it apart from a
// suspended coroutine waiting to resume.
void start_spawned(ScheduleNode& node) noexcept {
  node.handle.resume();
}

}  // namespace

using detail::FrameReturn;

namespace detail {

void note_contended_wait() noexcept {
  ++tls_contended_waits;
}

struct Worker {
  Worker(Scheduler& owner_pool, std::size_t worker_index, FrameReturn& frame_return) noexcept
      : owner(&owner_pool), index(worker_index), ended_frames(frame_return) {}

  Scheduler* owner;
  std::size_t index;
  detail::LocalQueue queue;
  ScheduleNode* run_next = nullptr;
  unsigned run_next_streak = 0;
  unsigned tick = 0;
  std::size_t next_source = 0;           // the queue its next fair turn looks at first
  ScheduleNode* handoff_seen = nullptr;  // in the hand-off slot at its last fair turn
  // Woken to search, and counted as searching by whoever woke it.
  bool woken_to_search = false;
  unsigned contended_streak = 0;
  unsigned free_streak = 0;
  std::chrono::microseconds back_off = kMinBackOff;
  FrameReturn::Batch ended_frames;
  std::thread thread;
};

}  // namespace detail

namespace {
thread_local detail::Worker* tls_worker = nullptr;
}  // namespace

Scheduler::Scheduler(std::size_t worker_count, IoDriver* timers, TaskFailureReports reports)
    : timers_(timers),
      idle_(worker_count),
      active_workers_(worker_count),
      failure_reports_(reports) {
  if (worker_count == 0) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "a scheduler needs at least one worker");
  }
  workers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this, i, frame_return_));
  }
  try {
    for (auto& worker : workers_) {
      worker->thread = std::thread([this, w = worker.get()] { run_worker(*w); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

Scheduler::~Scheduler() {
  stop();
}

void Scheduler::stop() noexcept {
  stopping_.store(true, std::memory_order_seq_cst);
  idle_.notify_all();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  cancel_unstarted();
}

// Runs after the workers have stopped, so every queue is this thread's alone. Cancelling a task
// may post its joiner here again; those are suspended coroutines and stay where they are.
void Scheduler::cancel_unstarted() noexcept {
  detail::NodeList left;
  for (auto& worker : workers_) {
    if (worker->run_next != nullptr) left.push_back(std::exchange(worker->run_next, nullptr));
    while (ScheduleNode* node = worker->queue.pop()) left.push_back(node);
  }
  if (ScheduleNode* node = take_handoff()) left.push_back(node);
  for (auto& feeder : feeders_) {
    while (ScheduleNode* node = feeder.pop()) left.push_back(node);
  }
  std::array<ScheduleNode*, 64> injected{};
  while (const std::size_t taken = inject_.pop(injected)) {
    for (std::size_t i = 0; i < taken; ++i) left.push_back(injected[i]);
  }
  while (ScheduleNode* node = left.pop_front()) {
    if (node->run_hook != &start_spawned) continue;
    detail::PromiseBase::cancel_unstarted(node->handle);
  }
}

Scheduler::Worker* Scheduler::this_worker() const noexcept {
  return tls_worker != nullptr && tls_worker->owner == this ? tls_worker : nullptr;
}

auto Scheduler::prepare_launch() -> Launch {
  Worker* worker = this_worker();
  detail::LocalQueue* feeder =
      worker == nullptr && tls_spawn.scheduler == this ? tls_spawn.feeder : nullptr;
  // The chunk into which a full queue of the driving thread sends its oldest nodes on is allocated
  // before the task is handed over, so that when it cannot be had the task is still its caller's.
  detail::NodeChunk* overflow = nullptr;
  if (feeder != nullptr && feeder->full()) {
    wait_for_backlog();
    overflow = &inject_.take_chunk();
  }
  return {worker, feeder, overflow};
}

void Scheduler::launch(const Launch& launch, std::coroutine_handle<> frame, ScheduleNode& node,
                       std::uintptr_t cell_word) noexcept {
  // A driving thread's frames come back to it to be freed; it takes those that came back so far.
  if (launch.feeder != nullptr) {
    cell_word |= detail::FrameHeader::kReturnToSpawner;
    frame_return_.free_returned();
  }
  detail::FrameHeader::of_frame(frame.address()).word |= cell_word;
  node.handle = frame;
  node.run_hook = &start_spawned;

  if (launch.worker != nullptr) {
    push_local(*launch.worker, &node);
  } else if (launch.feeder != nullptr) {
    feed(*launch.feeder, &node, launch.overflow);
    idle_.notify_one();
  } else {
    detail::NodeList one;
    one.push_back(&node);
    inject(one);
  }
}

template JoinHandle<> Scheduler::spawn(Task<> task);

void Scheduler::post(ScheduleNode& node) noexcept {
  if (Worker* worker = this_worker()) {
    // Run the posted coroutine right after the current step; whatever held the slot before moves
    // to the local queue where other workers can steal it.
    if (worker->run_next != nullptr) push_local(*worker, worker->run_next);
    worker->run_next = &node;
    return;
  }
  detail::NodeList one;
  one.push_back(&node);
  inject(one);
}

void Scheduler::post_all(ScheduleNode* first) noexcept {
  if (this_worker() != nullptr) {
    Executor::post_all(first);
    return;
  }
  detail::NodeList nodes;
  while (first != nullptr) {
    ScheduleNode* next = first->next;
    nodes.push_back(first);
    first = next;
  }
  inject(nodes);
}

// A chain of lock hand-offs that moves from core to core pays a cache miss on everything the lock
// guards at every step, and records freed on a thread other than the one that allocated them take
// the allocator's slow path. A task on another worker that finds the lock free between two links
// of the chain, or takes a link from the slot while the first worker is busy, would pull the chain
// over to its own worker; its hand-off goes to the first worker instead, where contended work
// gathers, while that one is awake to take it.
void Scheduler::post_handoff(ScheduleNode& node) noexcept {
  Worker* worker = this_worker();
  if (worker != nullptr && worker->index != 0 && first_awake_.load(std::memory_order_relaxed)) {
    ScheduleNode* empty = nullptr;
    if (handoff_slot_.compare_exchange_strong(empty, &node, std::memory_order_seq_cst)) {
      // The first worker may be on its way to sleep after all; whoever wakes looks at the slot.
      idle_.notify_one();
      return;
    }
  }
  post(node);
}

// A yield is a fair turn: the run-next slot would run the coroutine again before anything its
// worker holds (for up to kMaxRunNextStreak steps), so it goes behind what the local queue holds,
// and, while that is no more than half full, behind fresh work waiting in the shared queues too,
// which the worker takes first. Yielders that start while a driving thread is still spawning their
// fellows would otherwise go round among the few their worker took so far, and the first would end
// before most had started. Half: a full queue would send the yielder to the injection queue.
void Scheduler::post_yield(ScheduleNode& node) noexcept {
  if (Worker* worker = this_worker()) {
    if (worker->queue.size() <= detail::LocalQueue::kCapacity / 2) take_shared(*worker);
    push_local(*worker, &node);
    return;
  }
  post(node);
}

ScheduleNode* Scheduler::take_handoff() noexcept {
  if (handoff_slot_.load(std::memory_order_relaxed) == nullptr) return nullptr;
  return handoff_slot_.exchange(nullptr, std::memory_order_acquire);
}

void Scheduler::inject(detail::NodeList& nodes) noexcept {
  inject_.push(nodes);
  idle_.notify_one();
}

// More work in a worker's queue than it can run now: wake a sleeper to steal it.
void Scheduler::push_local(Worker& worker, ScheduleNode* node) noexcept {
  push_to(worker.queue, node);
  idle_.notify_one();
}

// Full: the new node goes to the injection queue, behind what the local queue holds. What a local
// queue holds thus runs within the bound stated in the header; moved out to make room, it would
// wait again.
void Scheduler::push_to(detail::LocalQueue& queue, ScheduleNode* node) noexcept {
  if (queue.push(node)) return;
  detail::NodeList overflow;
  overflow.push_back(node);
  inject_.push(overflow);
}

// Only the driving thread adds to its queue, so a queue that had room when `overflow` was left null
// still has room. An unused or unfilled chunk goes back to the injection queue's store.
void Scheduler::feed(detail::LocalQueue& feeder, ScheduleNode* node,
                     detail::NodeChunk* overflow) noexcept {
  if (!feeder.push(node)) {
    assert(overflow != nullptr && "the spawn saw the queue full");
    overflow->source = feeder_index(feeder);
    overflow->end = feeder.pop(overflow->nodes);
    [[maybe_unused]] const bool queued = feeder.push(node);
    assert(queued && "only the driving thread pushes, and it just made room");
  }
  if (overflow != nullptr) inject_.push(*overflow);
}

// A waiter announces itself before it reads the backlog, and a worker takes from the backlog
// before it reads the waiters (both sequentially consistent): a worker that misses a new waiter
// has taken its nodes before that waiter looks, so the waiter sees the smaller backlog.
void Scheduler::wait_for_backlog() noexcept {
  if (inject_.size() <= kMaxDrivingBacklog) return;
  backlog_waiters_.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    const std::uint32_t drained = backlog_drained_.load(std::memory_order_acquire);
    if (inject_.size() <= kMaxDrivingBacklog / 2) break;
    backlog_drained_.wait(drained, std::memory_order_acquire);
  }
  backlog_waiters_.fetch_sub(1, std::memory_order_relaxed);
}

void Scheduler::note_backlog_taken() noexcept {
  if (backlog_waiters_.load(std::memory_order_seq_cst) == 0) return;
  if (inject_.size() > kMaxDrivingBacklog / 2) return;
  backlog_drained_.fetch_add(1, std::memory_order_release);
  backlog_drained_.notify_all();
}

ScheduleNode* Scheduler::find_work(Worker& worker) noexcept {
  if (++worker.tick % kFairTurnInterval == 0) {
    if (ScheduleNode* node = fair_turn(worker)) return node;
  }
  // A hand-off in the slot holds the lock that others queue for: it goes first.
  if (worker.index == 0) {
    if (ScheduleNode* node = take_handoff()) return node;
  }
  if (worker.run_next != nullptr) {
    if (worker.run_next_streak < kMaxRunNextStreak) {
      ++worker.run_next_streak;
      return std::exchange(worker.run_next, nullptr);
    }
    // The queue's turn; the slot keeps its coroutine for the step after.
    worker.run_next_streak = 0;
    if (ScheduleNode* node = worker.queue.pop()) return node;
    return std::exchange(worker.run_next, nullptr);
  }
  worker.run_next_streak = 0;
  if (worker.contended_streak >= kContendedStreakToBackOff) {
    worker.contended_streak = 0;
    if (worker.index == 0) {
      // Contended work gathers here: another worker makes room instead.
      first_contended_.store(true, std::memory_order_relaxed);
    } else {
      back_off(worker);
    }
  } else if (worker.index != 0 && first_contended_.load(std::memory_order_relaxed) &&
             first_contended_.exchange(false, std::memory_order_relaxed)) {
    back_off(worker);
  }
  if (ScheduleNode* node = worker.queue.pop()) return node;
  if (take_injected(worker, detail::InjectQueue::kAnySource)) return worker.queue.pop();
  return nullptr;
}

// A worker whose own slots are always refilled (a task that keeps yielding, a chain of hand-offs)
// would never look anywhere else, and work queued elsewhere would never start. So every
// kFairTurnInterval-th step runs the head of the local queue, which a node reaches within as many
// turns as the queue holds, and takes the first work found behind it, looking at the queues in
// turn from where the last turn stopped: the injection queue, each driving thread's queue, each
// other worker's queue. A worker other than the first runs a hand-off first if it has waited in
// the slot since that worker's last turn: it holds a lock, and the first worker takes it at its
// next step unless it is busy with a long one.
ScheduleNode* Scheduler::fair_turn(Worker& worker) noexcept {
  if (worker.index != 0) {
    ScheduleNode* waiting = handoff_slot_.load(std::memory_order_relaxed);
    const bool waited = waiting != nullptr && waiting == worker.handoff_seen;
    worker.handoff_seen = waiting;
    if (waited) {
      if (ScheduleNode* node = take_handoff()) return node;
    }
  }
  // Taken first, it leaves room behind for what the turn takes.
  ScheduleNode* head = worker.queue.pop();
  const std::size_t sources = 1 + kFeeders + workers_.size() - 1;
  for (std::size_t looked = 0; looked < sources; ++looked) {
    const std::size_t source = worker.next_source++ % sources;
    if (take_from(worker, source)) break;
  }
  return head != nullptr ? head : worker.queue.pop();
}

// Source 0 is the injection queue, then come the driving threads' queues, then the other workers',
// of which a busy worker takes one node only: their owners run them too, and tasks moved from
// worker to worker take their memory along.
bool Scheduler::take_from(Worker& worker, std::size_t source) noexcept {
  if (source == 0) return take_injected(worker, detail::InjectQueue::kAnySource);
  if (source <= kFeeders) {
    // A driving thread's oldest tasks are in the injection queue when its queue overflowed.
    const auto feeder = static_cast<std::uint32_t>(source - 1);
    return take_injected(worker, feeder) || steal_from(worker, feeders_[feeder]);
  }
  const std::size_t victim = (worker.index + source - kFeeders) % workers_.size();
  ScheduleNode* node = workers_[victim]->queue.pop();
  if (node == nullptr) return false;
  push_to(worker.queue, node);
  return true;
}

std::uint32_t Scheduler::feeder_index(const detail::LocalQueue& feeder) const noexcept {
  return static_cast<std::uint32_t>(&feeder - feeders_.data());
}

// Given a driving thread's queue as `source`, only from that queue's overflow.
bool Scheduler::take_injected(Worker& worker, std::uint32_t source) noexcept {
  if (inject_.empty()) return false;
  // A fair share of what waits, bounded by the room in the local queue.
  const std::size_t room = detail::LocalQueue::kCapacity - worker.queue.size();
  if (room == 0) return false;
  const std::size_t share = inject_.size() / workers_.size() + 1;
  std::array<ScheduleNode*, detail::LocalQueue::kCapacity / 2 + 1> batch{};
  const std::size_t taken =
      inject_.pop(std::span(batch).first(std::min(share, room / 2 + 1)), source);
  if (taken == 0) return false;
  note_backlog_taken();
  for (std::size_t i = 0; i < taken; ++i) push_to(worker.queue, batch[i]);
  return true;
}

// Fresh work that no worker owns yet, from the injection queue or else a driving thread's queue
// (its overflow first), goes behind what this worker holds. Returns whether it found any.
bool Scheduler::take_shared(Worker& worker) noexcept {
  if (take_injected(worker, detail::InjectQueue::kAnySource)) return true;
  for (std::uint32_t feeder = 0; feeder < kFeeders; ++feeder) {
    if (take_injected(worker, feeder) || steal_from(worker, feeders_[feeder])) return true;
  }
  return false;
}

// Out of work of its own, a worker looks at everyone else's: a few rounds over the driving
// threads' queues (with their overflow) and the other workers' queues, then it gives up and
// parks. Only a bounded number of workers search at once: each one reads the queues' shared lines
// that their producers write to, and a crowd of them spinning on a driving thread's queue slows
// the spawns it waits for.
ScheduleNode* Scheduler::search(Worker& worker) noexcept {
  if (!std::exchange(worker.woken_to_search, false) && !idle_.begin_search()) return nullptr;
  for (int round = 0; round < kSearchRounds; ++round) {
    if (ScheduleNode* node = steal(worker)) {
      idle_.end_search(true);
      return node;
    }
    for (int i = 0; i < kFirstPause << round; ++i) cpu_relax();
  }
  idle_.end_search(false);
  return nullptr;
}

ScheduleNode* Scheduler::steal(Worker& worker) noexcept {
  // The first worker is busy with a long step, or this is it: the hand-off need not wait.
  if (ScheduleNode* node = take_handoff()) return node;
  if (take_shared(worker)) return worker.queue.pop();
  const std::size_t count = workers_.size();
  for (std::size_t offset = 1; offset < count; ++offset) {
    if (steal_from(worker, workers_[(worker.index + offset) % count]->queue)) {
      return worker.queue.pop();
    }
  }
  return nullptr;
}

// Moves the victim's oldest half (at least one node) into the local queue, in order, as far as the
// local queue has room, with one claim.
bool Scheduler::steal_from(Worker& worker, detail::LocalQueue& victim) noexcept {
  // Only this worker adds to its queue, so the room can only grow meanwhile.
  const std::uint32_t room = detail::LocalQueue::kCapacity - worker.queue.size();
  if (room == 0) return false;
  const std::uint32_t available = victim.size();
  if (available == 0) return false;
  std::array<ScheduleNode*, detail::LocalQueue::kCapacity> batch{};
  const std::uint32_t taken =
      victim.pop(std::span(batch).first(std::min(room, (available + 1) / 2)));
  for (std::uint32_t i = 0; i < taken; ++i) push_to(worker.queue, batch[i]);
  return taken != 0;
}

bool Scheduler::has_work() const noexcept {
  if (!inject_.empty()) return true;
  if (handoff_slot_.load(std::memory_order_seq_cst) != nullptr) return true;
  for (const auto& worker : workers_) {
    if (worker->queue.size() != 0) return true;
  }
  return std::any_of(feeders_.begin(), feeders_.end(),
                     [](const detail::LocalQueue& feeder) { return feeder.size() != 0; });
}

// Called with an empty run-next slot. What the worker's queue holds goes to the injection queue
// first, where the workers still active take it, so nothing waits for the pause to end.
void Scheduler::back_off(Worker& worker) noexcept {
  // Woken to search, it makes room instead: it stops counting as a searcher, or producers would
  // leave the sleepers alone while it pauses.
  if (std::exchange(worker.woken_to_search, false)) idle_.end_search(false);
  std::size_t active = active_workers_.load(std::memory_order_relaxed);
  do {
    if (active <= 1) return;
  } while (!active_workers_.compare_exchange_weak(active, active - 1, std::memory_order_relaxed));
  detail::NodeList handed_over;
  while (ScheduleNode* node = worker.queue.pop()) handed_over.push_back(node);
  if (!handed_over.empty()) inject(handed_over);
  worker.ended_frames.flush();
  std::this_thread::sleep_for(worker.back_off);
  worker.back_off = std::min(worker.back_off * 2, kMaxBackOff);
  active_workers_.fetch_add(1, std::memory_order_relaxed);
}

// Returns false when the pool is stopping. A worker marks itself asleep before it looks at the
// queues a last time, and a producer publishes before it looks for a sleeper, so one of the two
// sees the other.
bool Scheduler::park(Worker& worker) noexcept {
  // Hand-offs made from now on stay with the worker that makes them; one made before is seen below.
  const bool first = worker.index == 0;
  if (first) first_awake_.store(false, std::memory_order_seq_cst);
  idle_.prepare(worker.index);
  bool keep_running = true;
  if (has_work()) {
    worker.woken_to_search = idle_.cancel(worker.index);
    cpu_relax();
  } else if (stopping_.load(std::memory_order_seq_cst)) {
    if (idle_.cancel(worker.index)) idle_.end_search(false);
    keep_running = false;
  } else {
    worker.ended_frames.flush();
    worker.woken_to_search = idle_.sleep(worker.index);
  }
  if (first) first_awake_.store(true, std::memory_order_relaxed);
  return keep_running;
}

void Scheduler::run_worker(Worker& worker) {
  tls_worker = &worker;
  FrameReturn::this_thread_batch() = &worker.ended_frames;
  const std::string name = "korvo-worker-" + std::to_string(worker.index);
  pthread_setname_np(pthread_self(), name.c_str());
  CurrentExecutorScope executor_scope(this);
  SpawnScope spawn_scope(*this, false);
  while (!stopping_.load(std::memory_order_relaxed)) {
    ScheduleNode* node = find_work(worker);
    if (node == nullptr) {
      node = search(worker);
    } else if (std::exchange(worker.woken_to_search, false)) {
      idle_.end_search(true);
    }
    if (node != nullptr) {
      // Only fresh tasks tell whether taking more fresh work pays; a resumed waiter does not.
      const bool fresh = node->run_hook == &start_spawned;
      const std::uint64_t contended_before = tls_contended_waits;
      node->run();
      if (!fresh) continue;
      if (tls_contended_waits != contended_before) {
        ++worker.contended_streak;
        worker.free_streak = 0;
      } else {
        worker.contended_streak = 0;
        if (++worker.free_streak >= kFreeStreakToReset) worker.back_off = kMinBackOff;
      }
      continue;
    }
    if (!park(worker)) break;
  }
  worker.ended_frames.flush();
  FrameReturn::this_thread_batch() = nullptr;
  tls_worker = nullptr;
}

Scheduler* Scheduler::current() noexcept {
  return tls_spawn.scheduler;
}

Scheduler::SpawnScope::SpawnScope(Scheduler& scheduler, bool driving) noexcept
    : previous_(tls_spawn.scheduler), previous_feeder_(tls_spawn.feeder) {
  tls_spawn.scheduler = &scheduler;
  tls_spawn.feeder = nullptr;
  if (!driving) return;
  for (std::size_t i = 0; i < kFeeders; ++i) {
    bool expected = false;
    if (scheduler.feeder_claimed_[i].compare_exchange_strong(expected, true,
                                                             std::memory_order_acquire)) {
      tls_spawn.feeder = &scheduler.feeders_[i];
      scheduler.frame_return_.add_taker();
      return;
    }
  }
}

// What is left in the queue stays there for the workers; the next driving thread produces into it
// after this one.
Scheduler::SpawnScope::~SpawnScope() {
  if (tls_spawn.feeder != nullptr) {
    Scheduler& scheduler = *tls_spawn.scheduler;
    const std::uint32_t index = scheduler.feeder_index(*tls_spawn.feeder);
    scheduler.frame_return_.remove_taker();
    scheduler.feeder_claimed_[index].store(false, std::memory_order_release);
  }
  tls_spawn.scheduler = previous_;
  tls_spawn.feeder = previous_feeder_;
}

void Scheduler::SpawnScope::set_asleep(bool asleep) noexcept {
  if (tls_spawn.feeder == nullptr) return;
  FrameReturn& frames = tls_spawn.scheduler->frame_return_;
  if (asleep) {
    frames.remove_taker();
  } else {
    frames.add_taker();
  }
}

Scheduler& detail::spawn_target() {
  Scheduler* scheduler = Scheduler::current();
  if (scheduler == nullptr) {
    throw std::logic_error("korvo::spawn called on a thread outside any runtime");
  }
  return *scheduler;
}

}  // namespace korvo
