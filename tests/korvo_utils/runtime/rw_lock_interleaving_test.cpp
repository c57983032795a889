// Every interleaving, within the stated bounds, of small scenarios over the lock's own code: its
// atomics and mutex come from a policy whose every step yields to the interleaving explorer.
//
// Each scenario gives 2 or 3 threads a few operations each. A thread runs its requests on an
// executor of its own, a queue it runs itself, as a `block_on` driver does; when its operations are
// done it runs what is left in its queue and closes it, as a driver does when it returns. Checked
// between every two steps and at the end of every run:
// - mutual exclusion: no writer inside its critical section together with anyone else;
// - arrival order: a request that began after a writer queued (or, for a writer, after anyone
//   queued) is not granted before it;
// - no lost wake-up: the run never reaches a state where no thread can go on; at the end every
//   request not abandoned was granted, and the lock can be taken exclusively at once;
// - no resumption of a destroyed frame: an abandoned request never enters its critical section;
// - every request resumes on its own thread, through its executor, never inside another thread's
//   unlock or stop;
// - a request with a stop token ends either holding the lock or cancelled, never both, and one
//   that began after the stop was requested is cancelled;
// - no grant reaches an executor whose thread has left;
// - every waiter record is freed: the run ends with as many live heap blocks as it began with.
//
// Operations, one letter each:
//   W, R  `co_await lock()` / `co_await lock_shared()`, held for one step, released
//   T, S  `try_lock()` / `try_lock_shared()`, held for one step and released if taken
//   w, r  as W, R, but the frame is destroyed as soon as the request waits
//   x, y  as W, R, but the frame is destroyed once its grant is posted and before it runs
//   C, D  as W, R, with the scenario's stop token
//   !     requests the scenario's stop
// With two reader slots, threads 0 and 2 count themselves in the same slot and thread 1 in the
// other.

#include <gtest/gtest.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/detail/node_list.hpp>
#include <korvo/runtime/detail/rw_lock_impl.hpp>
#include <memory>
#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interleave/explorer.hpp"
#include "interleave/model_sync.hpp"

namespace {
std::atomic<std::int64_t> live_blocks{0};
}  // namespace

// Counts live heap blocks, so that a run can tell whether it freed all it allocated.
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}

namespace korvo {
namespace {

namespace ilv = interleave;

struct ModelSync {
  template <class T>
  using Atomic = ilv::Atomic<T>;
  using Mutex = ilv::Mutex;
  template <class Callback>
  using StopCallback = ilv::StopCallback<Callback>;
  static constexpr std::size_t kReaderSlots = 2;
  static std::size_t reader_slot() noexcept { return ilv::thread_index(); }
};
using ModelLock = BasicAsyncRwLock<ModelSync>;

constexpr std::size_t kNever = ~std::size_t{0};

struct Request {
  char op = 0;
  bool exclusive = false;
  std::coroutine_handle<> handle;
  std::size_t started = kNever;  // step at which the thread began it
  std::size_t queued = kNever;   // step at which it was seen waiting
  std::size_t thread = 0;        // the thread that made it and runs its executor
  // Its grant or cancellation was posted, or it took the lock at once: nothing queued after it
  // waits for it any longer.
  bool settled = false;
  bool entered = false;  // it held the lock
  bool cancelled = false;
  bool abandoned = false;
};

// Frames of destroyed requests are kept until the run ends, so that resuming one is reported rather
// than undefined. A coroutine frame begins with the address of its resume function (the frame ABI
// GCC and Clang share); a destroyed frame's is pointed at the report. Each block holds the frame's
// size, the frame, and past it the link to the next destroyed one.
constexpr std::size_t kFrameHeader = 16;
char* graveyard = nullptr;

char*& next_grave(char* block) {
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  return *reinterpret_cast<char**>(block + kFrameHeader + size);
}

void resumed_after_destroy(void* /*frame*/) {
  ilv::fail("a destroyed request was resumed");
}

void empty_graveyard() {
  while (graveyard != nullptr) ::operator delete(std::exchange(graveyard, next_grave(graveyard)));
}

// A request's coroutine: runs at once until it waits, stays suspended at its end.
struct Probe {
  struct promise_type {
    Probe get_return_object() {
      return Probe{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }

    static void* operator new(std::size_t size) {
      size = (size + alignof(char*) - 1) / alignof(char*) * alignof(char*);
      auto* block = static_cast<char*>(::operator new(kFrameHeader + size + sizeof(char*)));
      std::memcpy(block, &size, sizeof size);
      return block + kFrameHeader;
    }
    // What clang calls when asked to tell a frame's alignment; nothing in a probe's frame is
    // over-aligned.
    static void* operator new(std::size_t size, std::align_val_t /*alignment*/) {
      return operator new(size);
    }
    static void operator delete(void* frame) noexcept {
      using Resume = void (*)(void*);
      const Resume report = &resumed_after_destroy;
      std::memcpy(frame, &report, sizeof report);
      char* block = static_cast<char*>(frame) - kFrameHeader;
      next_grave(block) = graveyard;
      graveyard = block;
    }
  };
  std::coroutine_handle<promise_type> handle;
};

// One thread's queue, run by that thread alone.
class ModelExecutor final : public Executor {
 public:
  explicit ModelExecutor(std::vector<Request>& requests) : requests_(requests) {}

  void post(ScheduleNode& node) noexcept override {
    ilv::yield();
    if (closed_) ilv::fail("a grant was posted to an executor whose thread has left");
    for (Request& request : requests_) {
      if (request.handle == node.handle) request.settled = true;
    }
    queue_.push_back(&node);
  }
  // Waits for a node and runs it.
  void run_one() {
    ilv::block_until(not_empty_);
    queue_.pop_front()->run();
  }
  void drain_and_close() {
    while (!queue_.empty()) queue_.pop_front()->run();
    closed_ = true;
  }
  bool empty() const { return queue_.empty(); }

 private:
  std::vector<Request>& requests_;
  detail::NodeList queue_;
  bool closed_ = false;
  const std::function<bool()> not_empty_ = [this] { return !queue_.empty(); };
};

struct ThreadState {
  explicit ThreadState(const std::string& ops) : requests(ops.size()), executor(requests) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      requests[i].op = ops[i];
      requests[i].exclusive = std::string_view("WTwxC").find(ops[i]) != std::string_view::npos;
    }
  }
  std::vector<Request> requests;
  ModelExecutor executor;
};

class Checker {
 public:
  explicit Checker(const std::vector<std::string>& programs) {
    for (const std::string& ops : programs) threads_.push_back(std::make_unique<ThreadState>(ops));
  }

  ilv::Scenario scenario() {
    ilv::Scenario scenario;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      scenario.threads.push_back([this, i] { run_thread(*threads_[i]); });
    }
    scenario.invariant = [this] {
      if (writers_inside_ > 1 || (writers_inside_ == 1 && readers_inside_ > 0)) {
        ilv::fail("a writer shares the lock");
      }
    };
    scenario.at_end = [this] { check_end(); };
    return scenario;
  }

 private:
  void run_thread(ThreadState& me) {
    CurrentExecutorScope scope(&me.executor);
    for (Request& request : me.requests) {
      request.started = ilv::step();
      request.thread = ilv::thread_index();
      switch (request.op) {
        case '!':
          stopped_at_ = ilv::step();
          stop_.request_stop();
          break;
        case 'T':
          if (lock_.try_lock()) {
            inside(request);
            lock_.unlock();
          }
          break;
        case 'S':
          if (lock_.try_lock_shared()) {
            inside(request);
            lock_.unlock_shared();
          }
          break;
        default:
          request_and_wait(me, request);
      }
    }
    me.executor.drain_and_close();
  }

  // Waits without a token and with one take different awaiters; both are checked.
  Probe acquire(Request& request) {
    try {
      if (request.exclusive && takes_stop(request)) {
        auto guard = co_await lock_.lock(stop_.get_token());
        inside(request);
      } else if (request.exclusive) {
        auto guard = co_await lock_.lock();
        inside(request);
      } else if (takes_stop(request)) {
        auto guard = co_await lock_.lock_shared(stop_.get_token());
        inside(request);
      } else {
        auto guard = co_await lock_.lock_shared();
        inside(request);
      }
    } catch (const OperationCancelled&) {
      on_own_thread(request);
      request.settled = true;
      request.cancelled = true;
    }
  }

  static bool takes_stop(const Request& request) { return request.op == 'C' || request.op == 'D'; }

  static void on_own_thread(const Request& request) {
    if (ilv::thread_index() != request.thread) ilv::fail("a request resumed on another thread");
  }

  void request_and_wait(ThreadState& me, Request& request) {
    const std::coroutine_handle<> frame = acquire(request).handle;
    request.handle = frame;
    if (!frame.done()) {
      request.queued = ilv::step();
      const bool abandon_queued = request.op == 'w' || request.op == 'r';
      const bool abandon_granted = request.op == 'x' || request.op == 'y';
      if (abandon_granted) {
        const std::function<bool()> granted = [&request] { return request.settled; };
        ilv::block_until(granted);
      }
      if (abandon_queued || abandon_granted) {
        request.abandoned = true;
        frame.destroy();
        return;
      }
      while (!frame.done()) me.executor.run_one();
    }
    frame.destroy();
  }

  void inside(Request& request) {
    on_own_thread(request);
    request.settled = true;
    request.entered = true;
    for (const auto& thread : threads_) {
      for (const Request& earlier : thread->requests) {
        // A request whose stop was requested may be withdrawn before its cancellation is posted.
        const bool may_be_withdrawn = takes_stop(earlier) && stopped_at_ != kNever;
        if (earlier.queued < request.started && !earlier.settled && !earlier.abandoned &&
            !may_be_withdrawn && (earlier.exclusive || request.exclusive)) {
          ilv::fail("a request was granted before one that queued ahead of it");
        }
      }
    }
    int& count = request.exclusive ? writers_inside_ : readers_inside_;
    ++count;
    ilv::yield();
    --count;
  }

  void check_end() {
    for (const auto& thread : threads_) {
      if (!thread->executor.empty()) ilv::fail("a queue still holds a node");
      for (const Request& request : thread->requests) {
        if (std::string_view("TS!").find(request.op) != std::string_view::npos) continue;
        if (!request.abandoned && !request.settled) ilv::fail("a request was never granted");
        if (!request.abandoned && request.entered == request.cancelled) {
          ilv::fail("a request ended both or neither holding the lock and cancelled");
        }
        if (takes_stop(request) && request.started > stopped_at_ && request.entered) {
          ilv::fail("a request made after its stop took the lock");
        }
      }
    }
    if (!lock_.try_lock()) ilv::fail("the lock is left held or marked as awaited");
    lock_.unlock();
    empty_graveyard();
  }

  ModelLock lock_;
  std::stop_source stop_;
  std::size_t stopped_at_ = kNever;
  std::vector<std::unique_ptr<ThreadState>> threads_;
  int readers_inside_ = 0;
  int writers_inside_ = 0;
};

struct Case {
  const char* name;
  std::vector<std::string> programs;
  int fewer_preemptions = 0;  // a fourth thread multiplies the runs about fifteenfold
};

void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

// Bound: every interleaving with at most 3 preemptions (a switch away from a thread that could go
// on; switches where it ended or blocks are free), about 40 thousand runs for three threads.
// Under ThreadSanitizer each step costs about ten times as much, so it explores with at most 2.
#if defined(__SANITIZE_THREAD__)
constexpr int kPreemptions = 2;
#else
constexpr int kPreemptions = 3;
#endif

class RwLockInterleavings : public ::testing::TestWithParam<Case> {};

TEST_P(RwLockInterleavings, HoldInEveryInterleaving) {
  ilv::Bounds bounds;
  bounds.max_preemptions = kPreemptions - GetParam().fewer_preemptions;
  bounds.live_allocations = [] { return live_blocks.load(std::memory_order_relaxed); };
  std::unique_ptr<Checker> checker;
  const ilv::Stats stats = ilv::explore(
      [&] {
        checker = std::make_unique<Checker>(GetParam().programs);
        return checker->scenario();
      },
      bounds);
  std::printf("%llu runs, longest %zu steps\n", static_cast<unsigned long long>(stats.runs),
              stats.longest_run);
}

INSTANTIATE_TEST_SUITE_P(
    AsyncRwLock, RwLockInterleavings,
    ::testing::Values(Case{"ReadersOfOneAndTwoSlotsAndAWriter", {"R", "W", "R"}},
                      Case{"WritersAndTryLocks", {"WT", "TW"}},
                      Case{"ReadersAndTryLocksAgainstAWriter", {"RS", "WR"}},
                      Case{"TryLocksAgainstReaders", {"T", "R", "S"}},
                      Case{"TryLockSharedBehindAQueuedWriter", {"R", "W", "S"}},
                      Case{"AbandonedWhileQueued", {"W", "w", "R"}},
                      Case{"AbandonedReaderWhileQueued", {"R", "W", "r"}},
                      Case{"AbandonedAfterItsGrant", {"W", "x", "R"}},
                      Case{"AbandonedReaderAfterItsGrant", {"W", "y", "W"}},
                      Case{"AbandonmentsBothWays", {"Wy", "Rx"}},
                      Case{"StopAgainstAnUncontendedWriter", {"C", "!"}},
                      Case{"StopBeforeTheWait", {"!C", "R"}},
                      Case{"StopOnAWriterQueuedBehindAReader", {"R", "C", "!"}},
                      Case{"StopOnAReaderQueuedBehindAWriter", {"W", "D", "!"}},
                      Case{"StopOnAWriterWithAReaderBehindIt", {"W", "C", "R", "!"}, 1},
                      Case{"StopOnAReaderWithAWriterBehindIt", {"W", "D", "W", "!"}, 1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace korvo
