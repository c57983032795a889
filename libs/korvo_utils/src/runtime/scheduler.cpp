#include <pthread.h>

#include <cassert>
#include <korvo/runtime/detail/local_queue.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <string>
#include <thread>

namespace korvo {
namespace {

// Spawns from a driving thread are handed over in batches of this size.
constexpr std::size_t kSpawnBatch = 32;
// Consecutive run-next hand-offs before the local queue gets a turn, so a chain of lock hand-offs
// cannot starve the queue.
constexpr unsigned kMaxRunNextStreak = 32;
// Every this many steps a worker looks at the injection queue first, so injected work cannot be
// starved by a worker that keeps feeding itself.
constexpr unsigned kInjectCheckInterval = 61;
// Rounds of looking for work before an idle worker parks.
constexpr int kSpinRounds = 64;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

struct SpawnTarget {
  Scheduler* scheduler = nullptr;
  bool batch = false;
  detail::NodeList pending;
  Scheduler* pending_for = nullptr;
};
thread_local SpawnTarget tls_spawn;

}  // namespace

namespace detail {

struct Worker {
  Scheduler* owner = nullptr;
  std::size_t index = 0;
  detail::LocalQueue queue;
  ScheduleNode* run_next = nullptr;
  unsigned run_next_streak = 0;
  unsigned tick = 0;
  std::thread thread;
};

}  // namespace detail

namespace {
thread_local detail::Worker* tls_worker = nullptr;
}  // namespace

Scheduler::Scheduler(std::size_t worker_count) : parker_(worker_count) {
  assert(worker_count > 0 && "a scheduler needs at least one worker");
  workers_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->owner = this;
    worker->index = i;
    workers_.push_back(std::move(worker));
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
  parker_.notify_all();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

Scheduler::Worker* Scheduler::this_worker() const noexcept {
  return tls_worker != nullptr && tls_worker->owner == this ? tls_worker : nullptr;
}

JoinHandle Scheduler::spawn(Task<void> task) {
  auto handle = task.release();
  auto& promise = handle.promise();
  promise.join_state_.store(detail::kJoinRunning, std::memory_order_relaxed);
  promise.node_.handle = handle;
  JoinHandle join(handle);

  if (Worker* worker = this_worker()) {
    push_local(*worker, &promise.node_);
    parker_.notify_one();
    return join;
  }
  SpawnTarget& target = tls_spawn;
  if (!target.batch || target.scheduler != this) {
    detail::NodeList one;
    one.push_back(&promise.node_);
    inject(one);
    return join;
  }
  if (target.pending_for != this) {
    flush_spawns();
    target.pending_for = this;
  }
  target.pending.push_back(&promise.node_);
  if (target.pending.size() >= kSpawnBatch) flush_spawns();
  return join;
}

void Scheduler::flush_spawns() noexcept {
  SpawnTarget& target = tls_spawn;
  if (target.pending.empty()) return;
  target.pending_for->inject(target.pending);
}

void Scheduler::post(ScheduleNode& node) noexcept {
  if (Worker* worker = this_worker()) {
    // Run the posted coroutine right after the current step; whatever held the slot before moves
    // to the local queue where other workers can steal it.
    if (worker->run_next != nullptr) {
      push_local(*worker, worker->run_next);
      parker_.notify_one();
    }
    worker->run_next = &node;
    return;
  }
  detail::NodeList one;
  one.push_back(&node);
  inject(one);
}

void Scheduler::inject(detail::NodeList& nodes) noexcept {
  inject_.push(nodes);
  parker_.notify_one();
}

void Scheduler::push_local(Worker& worker, ScheduleNode* node) noexcept {
  if (worker.queue.push(node)) return;
  // Full: move half of the queue, and the new node, to the injection queue.
  detail::NodeList overflow;
  for (std::uint32_t i = 0; i < detail::LocalQueue::kCapacity / 2; ++i) {
    ScheduleNode* moved = worker.queue.pop();
    if (moved == nullptr) break;
    overflow.push_back(moved);
  }
  overflow.push_back(node);
  inject_.push(overflow);
}

ScheduleNode* Scheduler::find_work(Worker& worker) noexcept {
  if (worker.run_next != nullptr) {
    if (worker.run_next_streak < kMaxRunNextStreak) {
      ++worker.run_next_streak;
      return std::exchange(worker.run_next, nullptr);
    }
    push_local(worker, std::exchange(worker.run_next, nullptr));
  }
  worker.run_next_streak = 0;
  if (++worker.tick % kInjectCheckInterval == 0) {
    if (ScheduleNode* node = take_injected(worker)) return node;
  }
  if (ScheduleNode* node = worker.queue.pop()) return node;
  if (ScheduleNode* node = take_injected(worker)) return node;
  return steal(worker);
}

ScheduleNode* Scheduler::take_injected(Worker& worker) noexcept {
  if (inject_.empty()) return nullptr;
  // A fair share of what waits, bounded by the room in the local queue.
  const std::size_t room = detail::LocalQueue::kCapacity - worker.queue.size();
  const std::size_t share = inject_.size() / workers_.size() + 1;
  detail::NodeList batch = inject_.pop(std::min(share, room / 2 + 1));
  ScheduleNode* first = batch.pop_front();
  while (ScheduleNode* node = batch.pop_front()) push_local(worker, node);
  return first;
}

ScheduleNode* Scheduler::steal(Worker& worker) noexcept {
  const std::size_t count = workers_.size();
  for (std::size_t offset = 1; offset < count; ++offset) {
    Worker& victim = *workers_[(worker.index + offset) % count];
    ScheduleNode* first = victim.queue.pop();
    if (first == nullptr) continue;
    for (std::uint32_t n = victim.queue.size() / 2; n > 0; --n) {
      ScheduleNode* node = victim.queue.pop();
      if (node == nullptr) break;
      push_local(worker, node);
    }
    return first;
  }
  return nullptr;
}

bool Scheduler::has_work() const noexcept {
  if (!inject_.empty()) return true;
  for (const auto& worker : workers_) {
    if (worker->queue.size() != 0) return true;
  }
  return false;
}

// Returns false when the pool is stopping and no work is left.
bool Scheduler::park(Worker& worker) noexcept {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (has_work()) return true;
    for (int i = 0; i < 8; ++i) cpu_relax();
  }
  parker_.prepare(worker.index);
  if (has_work()) {
    parker_.cancel(worker.index);
    return true;
  }
  if (stopping_.load(std::memory_order_seq_cst)) {
    parker_.cancel(worker.index);
    return false;
  }
  parker_.sleep(worker.index);
  return true;
}

void Scheduler::run_worker(Worker& worker) {
  tls_worker = &worker;
  const std::string name = "korvo-worker-" + std::to_string(worker.index);
  pthread_setname_np(pthread_self(), name.c_str());
  CurrentExecutorScope executor_scope(this);
  SpawnScope spawn_scope(*this, false);
  for (;;) {
    if (ScheduleNode* node = find_work(worker)) {
      node->run();
      continue;
    }
    if (!park(worker)) break;
  }
  tls_worker = nullptr;
}

Scheduler* Scheduler::current() noexcept {
  return tls_spawn.scheduler;
}

Scheduler::SpawnScope::SpawnScope(Scheduler& scheduler, bool batch) noexcept
    : previous_(tls_spawn.scheduler), previous_batch_(tls_spawn.batch) {
  flush_spawns();
  tls_spawn.scheduler = &scheduler;
  tls_spawn.batch = batch;
}

Scheduler::SpawnScope::~SpawnScope() {
  flush_spawns();
  tls_spawn.scheduler = previous_;
  tls_spawn.batch = previous_batch_;
}

JoinHandle spawn(Task<void> task) {
  Scheduler* scheduler = Scheduler::current();
  assert(scheduler != nullptr && "spawn called outside a runtime");
  return scheduler->spawn(std::move(task));
}

}  // namespace korvo
