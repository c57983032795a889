#pragma once
// The runtime's timers: deadlines kept in shards, and one thread ("korvo-timer") that sleeps until
// the earliest of them.
//
// - An entry lives where its waiter puts it (a deadline's own frame, a sleep's small record) and is
//   linked into the shard of the thread that arms it: arming and disarming take that shard's mutex
//   only, and never allocate. Each calling thread keeps one shard (threads take them in turn), so
//   workers arming and cancelling deadlines at once do not take turns on one lock.
// - The timer thread wakes at the earliest deadline any shard holds, takes every entry that has
//   expired from each shard in turn, and hands them on: an entry that names a node is posted to its
//   executor, all of one shard's nodes for one executor with one `post_all` (one wake-up per
//   batch); any other has its `fire` called on the timer thread. A shard's entries are handed on in
//   deadline order, ties in the order they were armed.
// - A deadline disarmed before it expires costs its shard's mutex twice and nothing else: no
//   thread is woken, and the timer thread may at most wake once at the deadline that was earliest,
//   find nothing, and sleep on. Arming wakes the timer thread only when the new deadline comes
//   before the one it sleeps until.
// - Shutdown (`stop`, then destruction) joins the timer thread; entries still armed are orphaned:
//   they never expire, and the shards' memory lives on until each of them has been disarmed or
//   cancelled, so a waiter that is stopped or abandoned after the runtime is gone is still sound.

#include <atomic>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/executor.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo::detail {

struct TimerShard;
struct TimerShards;

// Where an entry is in its life. Written under its shard's mutex, except for the steps an entry's
// owner takes once no one else can (see `TimerService`).
enum class TimerState : std::uint8_t {
  kIdle,       // not armed yet, or disarmed
  kArmed,      // in its shard, waiting for its deadline
  kFiring,     // expired: the timer thread is running its `fire`
  kExpired,    // expired and handed on (its node posted, or its `fire` returned)
  kCancelled,  // taken out by `cancel` before it expired
  kOrphaned,   // still armed when the timer thread stopped: it never expires
  kReleased,   // an orphan disarmed or cancelled: nothing refers to it any more
  kAbandoned,  // its waiter's frame is gone (used by the waiter's own record)
  kResumed,    // its node has run (used by the waiter's own record)
};

struct TimerEntry {
  using Clock = std::chrono::steady_clock;

  Clock::time_point deadline;
  // Set by the owner before arming: either a node that expiry posts to `home`, or `fire`, which the
  // timer thread calls (it must not wait for the entry's owner, who may be waiting for it).
  ScheduleNode* wake = nullptr;
  Executor* home = nullptr;
  void (*fire)(TimerEntry& entry) noexcept = nullptr;
  std::atomic<TimerState> state{TimerState::kIdle};

  // The service's part.
  TimerShard* shard = nullptr;
  boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>>
      hook;
};

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the timer thread; `shards` is clamped to at least one. Throws std::system_error when
  // the thread cannot start.
  explicit TimerService(std::size_t shards);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Links `entry` (idle, its deadline and `wake`/`home` or `fire` set) into the calling thread's
  // shard. Once this returns true, the entry may have expired and its node run: the caller must not
  // touch what expiry hands on. False when a `cancel` came first: nothing was armed. After shutdown
  // the entry is orphaned at once (true: it never expires).
  bool arm(TimerEntry& entry) noexcept;

  // For the entry's owner, who alone disarms it and only once no `cancel` can run any more: takes
  // the entry out if it is still armed (true). Otherwise it has expired, waits for a `fire` still
  // running, and returns false; an orphan is released.
  static bool disarm(TimerEntry& entry) noexcept;

  // For a stop callback, which may race with arming and expiry: takes the entry out if it is still
  // armed and marks it cancelled (true; the caller then hands the waiter on). False when it expired
  // first; when it is not armed yet, which makes `arm` fail; and for an orphan, which it releases:
  // after shutdown nothing is handed on.
  static bool cancel(TimerEntry& entry) noexcept;

  // For the owner of an expired entry with a node, abandoning it: returns once the timer thread has
  // posted the node. Only while the service is alive.
  static void wait_for_post(TimerEntry& entry) noexcept;

  // Stops and joins the timer thread and orphans the entries still armed. Idempotent.
  void stop() noexcept;

 private:
  struct Batch {
    Executor* home;
    ScheduleNode* first;
    ScheduleNode* last;
  };

  void run() noexcept;
  // Hands on what has expired by `now` in every shard, and returns the earliest deadline left.
  Clock::time_point expire(Clock::time_point now) noexcept;
  void lower_wake(Clock::time_point deadline) noexcept;
  static bool take_out(TimerEntry& entry, TimerState after) noexcept;

  TimerShards* shards_;
  // What the timer thread sleeps until, in clock ticks; written under `mutex_`.
  std::atomic<Clock::rep> wake_at_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;
  // The timer thread's own, reused from wake-up to wake-up: the expired entries to fire, and the
  // nodes it posts, per executor.
  std::vector<TimerEntry*> expired_;
  std::vector<Batch> batches_;
  std::thread thread_;
};

}  // namespace korvo::detail
