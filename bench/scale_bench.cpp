// scale_bench: the runtime's shapes of work, each timed on a pool of one worker per CPU that the
// process may use, so that `taskset -c 0-(N-1)` measures it on N cores (scripts/scale does).
//
//   build/release/bench/scale_bench [SHAPE...]   (default: all of them, in the order below)
//
// Prints one line per shape: its wall time, the CPU time of the whole process (all workers and the
// I/O thread) from its start until the pool has gone quiet after it, and for the yield shapes the
// share of all their yields made when the first task ended (a fair turn leaves that late). Each
// shape checks a checksum of what its tasks did and exits with an error when it does not add up, so
// none can measure nothing. It runs under peerdrill's allocator set-up.

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <korvo/runtime/executor.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/yield.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "allocator.hpp"
#include "fatal.hpp"
#include "out_of_memory.hpp"

namespace korvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSpawnCount = 1'000'000;
constexpr int kTreeDepth = 19;  // 2^20 - 1 tasks
constexpr std::uint64_t kLockTasks = 1'000'000;
constexpr std::size_t kLocks = 64;
constexpr std::uint64_t kSleepers = 100'000;
constexpr std::uint32_t kSleepsEach = 5;
constexpr std::uint64_t kYielders = 10'000;
// A re-posted coroutine keeps the run-next slot for 32 steps in a row: this many yields fit in one.
constexpr std::uint32_t kYieldsEach = 32;
constexpr std::uint64_t kBurstCount = 100'000;
// After the join, idle workers still spin before they park: their CPU counts for the shape.
constexpr auto kQuietAfter = std::chrono::milliseconds(20);

[[noreturn]] void fail(std::string_view shape, std::string_view what) {
  drill::fatal(what, shape);
}

template <class T>
std::vector<T> values_of(std::string_view shape, std::vector<JoinOutcome<T>> outcomes) {
  std::vector<T> values;
  values.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (!outcome.has_value()) fail(shape, "a task failed");
    values.push_back(*outcome);
  }
  return values;
}

std::uint64_t sum(std::span<const std::uint64_t> values) {
  std::uint64_t total = 0;
  for (const std::uint64_t value : values) total += value;
  return total;
}

// What one shape did, for its report line; its checksum was checked before.
struct Run {
  // For the shapes that say: how far the run had got, as a share of its work, when its first task
  // ended.
  std::optional<double> first_done;
};

Task<std::uint64_t> identity(std::uint64_t value) {
  co_return value;
}

// Spawns `count` tasks from the driving thread and joins them all.
Task<Run> spawn_join(std::string_view shape, std::uint64_t count) {
  std::vector<JoinHandle<std::uint64_t>> handles;
  handles.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) handles.push_back(spawn(identity(i)));
  const auto values = values_of<std::uint64_t>(shape, co_await join_all(std::move(handles)));
  if (sum(values) != count * (count - 1) / 2) fail(shape, "wrong sum of task values");
  co_return Run{};
}

// A binary tree of tasks: each one below the top spawns its two children from the worker it runs
// on and joins them.
Task<std::uint64_t> subtree(int depth) {
  if (depth == 0) co_return 1;
  JoinHandle<std::uint64_t> left = spawn(subtree(depth - 1));
  JoinHandle<std::uint64_t> right = spawn(subtree(depth - 1));
  const std::uint64_t left_size = co_await left;
  const std::uint64_t right_size = co_await right;
  co_return 1 + left_size + right_size;
}

Task<Run> tree(std::string_view shape) {
  const std::uint64_t size = co_await spawn(subtree(kTreeDepth));
  if (size != (std::uint64_t{1} << (kTreeDepth + 1)) - 1) fail(shape, "wrong tree size");
  co_return Run{};
}

struct alignas(64) GuardedCount {
  AsyncRwLock lock;
  std::uint64_t count = 0;
};

Task<void> take_lock(GuardedCount& slot) {
  auto guard = co_await slot.lock.lock();
  ++slot.count;
}

// Tasks that each take one of kLocks independent locks: task i the lock i % kLocks.
Task<Run> locks(std::string_view shape) {
  const auto slots = std::make_unique<std::array<GuardedCount, kLocks>>();
  std::vector<JoinHandle<>> handles;
  handles.reserve(kLockTasks);
  for (std::uint64_t i = 0; i < kLockTasks; ++i)
    handles.push_back(spawn(take_lock((*slots)[i % kLocks])));
  for (const Outcome& outcome : co_await join_all(std::move(handles))) {
    if (!outcome.has_value()) fail(shape, "a task failed");
  }
  for (const GuardedCount& slot : *slots) {
    if (slot.count != kLockTasks / kLocks) fail(shape, "a lock guarded a wrong count");
  }
  co_return Run{};
}

Task<std::uint64_t> sleeper() {
  std::uint64_t slept = 0;
  for (std::uint32_t i = 0; i < kSleepsEach; ++i) {
    co_await sleep_for(std::chrono::milliseconds(1));
    ++slept;
  }
  co_return slept;
}

Task<Run> sleeps(std::string_view shape) {
  std::vector<JoinHandle<std::uint64_t>> handles;
  handles.reserve(kSleepers);
  for (std::uint64_t i = 0; i < kSleepers; ++i) handles.push_back(spawn(sleeper()));
  const auto values = values_of<std::uint64_t>(shape, co_await join_all(std::move(handles)));
  if (sum(values) != kSleepers * kSleepsEach) fail(shape, "wrong number of sleeps");
  co_return Run{};
}

// Gives way as tasks did before `yield_now`: re-posted to the executor, which on a worker puts the
// coroutine in its run-next slot. The reference that the yield shape's fairness is seen against.
class Repost {
 public:
  static bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept {
    node_.handle = waiter;
    current_executor()->post(node_);
  }
  static void await_resume() noexcept {}

 private:
  ScheduleNode node_;
};

// Yields made so far, counted per thread so that counting touches no shared cache line: a thread
// counts in a slot of its own, which only it writes.
class YieldTally {
 public:
  void count() noexcept {
    std::atomic<std::uint64_t>& mine = slots_[slot_of_this_thread()].yields;
    mine.store(mine.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  std::uint64_t total() const noexcept {
    std::uint64_t total = 0;
    for (const Slot& slot : slots_) total += slot.yields.load(std::memory_order_relaxed);
    return total;
  }

 private:
  static constexpr std::size_t kSlots = 256;  // more than the threads of any pool measured
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> yields{0};
  };
  static std::size_t slot_of_this_thread() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  std::array<Slot, kSlots> slots_{};
};

// What the yielders of one run share: the tally, the yields made when the first one ended, and the
// gate that holds them all back until the last has been spawned, which the driving thread keeps
// locked meanwhile.
struct YieldRun {
  static constexpr std::uint64_t kNotYet = ~std::uint64_t{0};
  YieldTally tally;
  std::atomic<std::uint64_t> at_first_end{kNotYet};
  AsyncRwLock gate;
};

template <class GiveWay>
Task<std::uint64_t> yielder(YieldRun& run) {
  { auto opened = co_await run.gate.lock_shared(); }
  std::uint64_t yields = 0;
  for (std::uint32_t i = 0; i < kYieldsEach; ++i) {
    co_await GiveWay{};
    run.tally.count();
    ++yields;
  }
  if (run.at_first_end.load(std::memory_order_relaxed) == YieldRun::kNotYet) {
    std::uint64_t not_yet = YieldRun::kNotYet;
    run.at_first_end.compare_exchange_strong(not_yet, run.tally.total(), std::memory_order_relaxed);
  }
  co_return yields;
}

// Fairness in work, not time: the share of all the yields that had been made when the first task
// ended, so that neither the cost of a yield nor the speed of spawning sways it. The yielders start
// together: let go one by one, the first would go round with the few spawned so far while the
// driving thread spawned the rest, and that race, not the yield, would decide when it ends.
template <class GiveWay>
Task<Run> yields(std::string_view shape) {
  const auto run = std::make_unique<YieldRun>();
  std::vector<JoinHandle<std::uint64_t>> handles;
  handles.reserve(kYielders);
  {
    auto closed = co_await run->gate.lock();
    for (std::uint64_t i = 0; i < kYielders; ++i) handles.push_back(spawn(yielder<GiveWay>(*run)));
  }
  const auto values = values_of<std::uint64_t>(shape, co_await join_all(std::move(handles)));
  constexpr std::uint64_t kAll = kYielders * kYieldsEach;
  if (sum(values) != kAll || run->tally.total() != kAll) fail(shape, "wrong number of yields");
  co_return Run{static_cast<double>(run->at_first_end.load(std::memory_order_relaxed)) / kAll};
}

using ShapeBody = Task<Run> (*)(std::string_view shape);

struct Shape {
  std::string_view name;
  ShapeBody body;
};

constexpr std::array kShapes{
    Shape{"spawn_join", [](std::string_view shape) { return spawn_join(shape, kSpawnCount); }},
    Shape{"tree", tree},
    Shape{"locks", locks},
    Shape{"sleeps", sleeps},
    Shape{"yields", yields<YieldAwaiter>},
    Shape{"yields_repost", yields<Repost>},
    Shape{"burst", [](std::string_view shape) { return spawn_join(shape, kBurstCount); }},
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void measure(Runtime& runtime, const Shape& shape) {
  const double cpu_before = cpu_seconds();
  const Clock::time_point start = Clock::now();
  const Run run = runtime.block_on(shape.body(shape.name));
  const Clock::duration wall = Clock::now() - start;
  std::this_thread::sleep_for(kQuietAfter);
  const double cpu = cpu_seconds() - cpu_before;
  const double wall_ms = std::chrono::duration<double, std::milli>(wall).count();
  std::printf("shape=%.*s wall_ms=%.1f cpu_s=%.3f", static_cast<int>(shape.name.size()),
              shape.name.data(), wall_ms, cpu);
  if (run.first_done) std::printf(" first_done=%.4f", *run.first_done);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace
}  // namespace korvo

int main(int argc, char** argv) {
  drill::install_out_of_memory_handler();
  drill::tune_allocator();
  const std::span<char*> names(argv + 1, static_cast<std::size_t>(argc - 1));
  std::vector<const korvo::Shape*> chosen;
  for (const korvo::Shape& shape : korvo::kShapes) {
    bool wanted = names.empty();
    for (const char* name : names) wanted = wanted || shape.name == name;
    if (wanted) chosen.push_back(&shape);
  }
  if (chosen.size() < names.size()) {
    std::fputs("usage: scale_bench [SHAPE...]; shapes:", stderr);
    for (const korvo::Shape& shape : korvo::kShapes) {
      std::fprintf(stderr, " %.*s", static_cast<int>(shape.name.size()), shape.name.data());
    }
    std::fputs("\n", stderr);
    return EXIT_FAILURE;
  }
  auto runtime = korvo::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "cannot start the runtime: %s\n", runtime.error().message().c_str());
    return EXIT_FAILURE;
  }
  std::printf("workers=%zu\n", (*runtime)->worker_count());
  for (const korvo::Shape* shape : chosen) korvo::measure(**runtime, *shape);
  return 0;
}
