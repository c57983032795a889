#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <korvo/runtime/detail/thread_ordinal.hpp>
#include <korvo/runtime/detail/timer_service.hpp>
#include <limits>
#include <mutex>

namespace korvo::detail {

namespace {

struct EarlierDeadline {
  bool operator()(const TimerEntry& a, const TimerEntry& b) const noexcept {
    return a.deadline < b.deadline;
  }
};

// A multiset keeps entries of equal deadlines in the order they were inserted.
using EntrySet = boost::intrusive::multiset<
    TimerEntry,
    boost::intrusive::member_hook<TimerEntry, decltype(TimerEntry::hook), &TimerEntry::hook>,
    boost::intrusive::compare<EarlierDeadline>, boost::intrusive::constant_time_size<false>>;

constexpr auto kNever = std::numeric_limits<TimerService::Clock::rep>::max();

}  // namespace

struct TimerShard {
  std::mutex mutex;
  EntrySet entries;
  bool orphaned = false;  // the timer thread has stopped
  // The shards' block, which an orphan keeps alive.
  TimerShards* block = nullptr;
};

// One allocation for all shards, each on cache lines of its own. Referenced by the service and by
// each orphan; whoever drops the last reference frees it.
struct TimerShards {
  struct alignas(64) Padded {
    TimerShard shard;
  };
  explicit TimerShards(std::size_t count) : shards(std::make_unique<Padded[]>(count)), size(count) {
    for (std::size_t i = 0; i < count; ++i) shards[i].shard.block = this;
  }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  std::unique_ptr<Padded[]> shards;
  std::size_t size;
  std::atomic<std::size_t> refs{1};
};

namespace {

// Releases an orphan under its shard's mutex; the reference is dropped after the mutex is.
struct OrphanRelease {
  TimerShards* block = nullptr;
  ~OrphanRelease() {
    if (block != nullptr) block->release();
  }
};

}  // namespace

TimerService::TimerService(std::size_t shards)
    : shards_(new TimerShards(std::max<std::size_t>(shards, 1))), wake_at_(kNever) {
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "korvo-timer");
      // The kernel may otherwise let a timed wait run 50 us past its time, to batch wake-ups.
      prctl(PR_SET_TIMERSLACK, 1UL);
      run();
    });
  } catch (...) {
    shards_->release();
    throw;
  }
}

TimerService::~TimerService() {
  stop();
  shards_->release();
}

bool TimerService::arm(TimerEntry& entry) noexcept {
  TimerShard& shard = shards_->shards[thread_ordinal() % shards_->size].shard;
  const Clock::time_point deadline = entry.deadline;
  entry.shard = &shard;
  {
    std::lock_guard lock(shard.mutex);
    // A `cancel` that finds the entry idle marks it cancelled without the mutex; one that finds it
    // armed takes the mutex, and so waits until it is in the set.
    const TimerState next = shard.orphaned ? TimerState::kOrphaned : TimerState::kArmed;
    TimerState idle = TimerState::kIdle;
    if (!entry.state.compare_exchange_strong(idle, next, std::memory_order_acq_rel)) return false;
    if (shard.orphaned) {
      shard.block->refs.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    shard.entries.insert(entry);
  }
  // The entry may be gone by now: only its deadline, copied, is read.
  if (deadline.time_since_epoch().count() < wake_at_.load(std::memory_order_relaxed)) {
    lower_wake(deadline);
  }
  return true;
}

// Under the entry's shard lock: takes an armed entry out, leaving it `after`, or lets go of an
// orphan's hold on the shards' memory (after the lock is released). Returns whether it was armed.
bool TimerService::take_out(TimerEntry& entry, TimerState after) noexcept {
  TimerShard& shard = *entry.shard;
  OrphanRelease release;
  std::lock_guard lock(shard.mutex);
  const TimerState state = entry.state.load(std::memory_order_relaxed);
  if (state == TimerState::kArmed) {
    shard.entries.erase(EntrySet::s_iterator_to(entry));
    entry.state.store(after, std::memory_order_relaxed);
    return true;
  }
  if (state == TimerState::kOrphaned) {
    entry.state.store(TimerState::kReleased, std::memory_order_relaxed);
    release.block = shard.block;
  }
  return false;
}

bool TimerService::disarm(TimerEntry& entry) noexcept {
  const TimerState state = entry.state.load(std::memory_order_acquire);
  if ((state == TimerState::kArmed || state == TimerState::kOrphaned) &&
      take_out(entry, TimerState::kIdle)) {
    return true;
  }
  // Expired: a `fire` may still be running on the timer thread, and may still use the entry.
  while (entry.state.load(std::memory_order_acquire) == TimerState::kFiring) {
    std::this_thread::yield();
  }
  return false;
}

bool TimerService::cancel(TimerEntry& entry) noexcept {
  TimerState seen = entry.state.load(std::memory_order_acquire);
  if (seen == TimerState::kIdle && entry.state.compare_exchange_strong(seen, TimerState::kCancelled,
                                                                       std::memory_order_acq_rel)) {
    return false;
  }
  if (seen != TimerState::kArmed && seen != TimerState::kOrphaned) return false;
  return take_out(entry, TimerState::kCancelled);
}

void TimerService::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  woken_.notify_one();
  thread_.join();
  for (std::size_t i = 0; i < shards_->size; ++i) {
    TimerShard& shard = shards_->shards[i].shard;
    std::lock_guard lock(shard.mutex);
    shard.orphaned = true;
    // Counted under the mutex, before any orphan of this shard can be released.
    std::size_t orphans = 0;
    shard.entries.clear_and_dispose([&](TimerEntry* entry) {
      entry->state.store(TimerState::kOrphaned, std::memory_order_relaxed);
      ++orphans;
    });
    shards_->refs.fetch_add(orphans, std::memory_order_relaxed);
  }
}

void TimerService::lower_wake(Clock::time_point deadline) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (deadline.time_since_epoch().count() >= wake_at_.load(std::memory_order_relaxed)) return;
    wake_at_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  woken_.notify_one();
}

void TimerService::run() noexcept {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const Clock::rep wake_at = wake_at_.load(std::memory_order_relaxed);
    if (wake_at == kNever) {
      woken_.wait(lock);
      continue;
    }
    const Clock::time_point at{Clock::duration(wake_at)};
    if (Clock::now() < at) {
      woken_.wait_until(lock, at);
      continue;
    }
    // Reset before the shards are looked at: an entry armed from now on either is collected below
    // or sees this and wakes the thread again.
    wake_at_.store(kNever, std::memory_order_relaxed);
    lock.unlock();
    const Clock::time_point next = expire(Clock::now());
    lock.lock();
    if (next.time_since_epoch().count() < wake_at_.load(std::memory_order_relaxed)) {
      wake_at_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
    }
  }
}

TimerService::Clock::time_point TimerService::expire(Clock::time_point now) noexcept {
  expired_.clear();
  Clock::time_point next = Clock::time_point::max();
  for (std::size_t i = 0; i < shards_->size; ++i) {
    TimerShard& shard = shards_->shards[i].shard;
    std::lock_guard lock(shard.mutex);
    batches_.clear();
    while (!shard.entries.empty() && shard.entries.begin()->deadline <= now) {
      TimerEntry& entry = *shard.entries.begin();
      shard.entries.erase(shard.entries.begin());
      if (entry.wake == nullptr) {
        entry.state.store(TimerState::kFiring, std::memory_order_relaxed);
        expired_.push_back(&entry);
        continue;
      }
      entry.state.store(TimerState::kExpired, std::memory_order_relaxed);
      ScheduleNode* node = entry.wake;
      node->next = nullptr;
      // Few executors take part (the pool, a driving thread or two): a short list.
      auto batch = std::ranges::find(batches_, entry.home, &Batch::home);
      if (batch == batches_.end()) {
        batches_.push_back({entry.home, node, node});
      } else {
        batch->last->next = node;
        batch->last = node;
      }
    }
    // Posted under the mutex, so that a waiter abandoning its entry can wait for the post with it.
    for (const Batch& batch : batches_) batch.home->post_all(batch.first);
    if (!shard.entries.empty()) next = std::min(next, shard.entries.begin()->deadline);
  }
  // Not under a shard's mutex: what a stop runs may arm or cancel other entries.
  for (TimerEntry* entry : expired_) {
    entry->fire(*entry);
    // The owner may go on and free the entry from here on.
    entry->state.store(TimerState::kExpired, std::memory_order_release);
  }
  return next;
}

void TimerService::wait_for_post(TimerEntry& entry) noexcept {
  const std::lock_guard lock(entry.shard->mutex);
}

}  // namespace korvo::detail
