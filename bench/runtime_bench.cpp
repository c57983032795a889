// Runtime micro-benchmarks: spawning and joining from the driving thread, and lock acquisition
// against std::shared_mutex as the reference, in one run.
//
//   build/release/bench/runtime_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <shared_mutex>
#include <vector>

namespace korvo {
namespace {

// The function-local static builds the runtime at the first call and keeps it for the later ones,
// so the benchmarks share one pool of workers.
Runtime& shared_runtime() {
  static const auto runtime = std::move(*Runtime::build());
  return *runtime;
}

// The counter is held by reference and must outlive the task. Relaxed order is enough, because the
// total is read only after the tasks have been joined.
Task<void> trivial(std::atomic<long>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
  co_return;
}

// Spawn+join of N trivial tasks from the main thread, as one phase of the program does it.
void BM_SpawnJoin(benchmark::State& state) {
  Runtime& runtime = shared_runtime();
  const auto count = state.range(0);
  std::atomic<long> ran{0};
  for (auto _ : state) {
    // The closure needs a name: the coroutine reads its captures through the closure object, which
    // must stay alive until `block_on` returns.
    auto phase = [&]() -> Task<std::size_t> {
      std::vector<JoinHandle<>> handles;
      handles.reserve(static_cast<std::size_t>(count));
      for (long i = 0; i < count; ++i) handles.push_back(spawn(trivial(ran)));
      co_return (co_await join_all(std::move(handles))).size();
    };
    benchmark::DoNotOptimize(runtime.block_on(phase()));
  }
  // `ran` is not reset between iterations, so it is held against the sum over all of them: 3
  // iterations of 1,000,000 tasks must give 3,000,000.
  if (ran.load() != count * static_cast<long>(state.iterations()))
    state.SkipWithError("lost tasks");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
// Real time, because the tasks run on workers, whose CPU time the driving thread's clock would not
// show.
BENCHMARK(BM_SpawnJoin)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SharedMutexUncontended(benchmark::State& state) {
  std::shared_mutex mutex;
  for (auto _ : state) {
    if (state.range(0) != 0) {
      mutex.lock();
      mutex.unlock();
    } else {
      mutex.lock_shared();
      mutex.unlock_shared();
    }
  }
}
BENCHMARK(BM_SharedMutexUncontended)->ArgName("exclusive")->Arg(0)->Arg(1);

void BM_AsyncRwLockUncontended(benchmark::State& state) {
  AsyncRwLock lock;
  const bool exclusive = state.range(0) != 0;
  // Each guard dies at the end of its branch, which releases the lock before the next round. An
  // exclusive guard kept longer would leave the task waiting for itself.
  auto body = [&](long rounds) -> Task<void> {
    for (long i = 0; i < rounds; ++i) {
      if (exclusive) {
        auto guard = co_await lock.lock();
      } else {
        auto guard = co_await lock.lock_shared();
      }
    }
  };
  for (auto _ : state) {
    // Creating the coroutine stays outside the timing. One timed iteration covers 1000
    // acquisitions and one `block_on`, so divide its time by 1000 before comparing it with the
    // mutex's single lock and unlock.
    state.PauseTiming();
    Task<void> task = body(1000);
    state.ResumeTiming();
    shared_runtime().block_on(std::move(task));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}
BENCHMARK(BM_AsyncRwLockUncontended)->ArgName("exclusive")->Arg(0)->Arg(1);

// Contended: the same number of acquisitions (one in `writers_per_8` exclusive, each with a short
// critical section) split over 8 long-running tasks on the workers, or over as many plain threads
// as there are workers for std::shared_mutex.
constexpr long kContendedOps = 200'000;
constexpr long kContendingTasks = 8;

void BM_AsyncRwLockContended(benchmark::State& state) {
  Runtime& runtime = shared_runtime();
  const long writers_per_8 = state.range(0);
  AsyncRwLock lock;
  long value = 0;
  auto contender = [&](long first) -> Task<void> {
    for (long i = first; i < kContendedOps; i += kContendingTasks) {
      // The stride is 8 too, so `i % 8` equals `first` throughout a task. With `writers_per_8` at
      // 1, task 0 makes all 25,000 exclusive acquisitions and tasks 1 to 7 only shared ones.
      if (i % 8 < writers_per_8) {
        auto guard = co_await lock.lock();
        ++value;
      } else {
        auto guard = co_await lock.lock_shared();
        benchmark::DoNotOptimize(value);
      }
    }
  };
  for (auto _ : state) {
    auto phase = [&]() -> Task<void> {
      std::vector<JoinHandle<>> handles;
      handles.reserve(kContendingTasks);
      for (long task = 0; task < kContendingTasks; ++task)
        handles.push_back(spawn(contender(task)));
      co_await join_all(std::move(handles));
    };
    runtime.block_on(phase());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kContendedOps);
}
BENCHMARK(BM_AsyncRwLockContended)
    ->ArgName("writers_per_8")
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SharedMutexContended(benchmark::State& state) {
  const long writers_per_8 = state.range(0);
  // Static, since the library runs this function once in each thread and all of them must contend
  // for the same mutex and value.
  static std::shared_mutex mutex;
  static long value = 0;
  for (auto _ : state) {
    for (long i = state.thread_index(); i < kContendedOps; i += state.threads()) {
      if (i % 8 < writers_per_8) {
        std::unique_lock guard(mutex);
        ++value;
      } else {
        std::shared_lock guard(mutex);
        benchmark::DoNotOptimize(value);
      }
    }
  }
  // The library adds up the threads' item counts, so each reports only its share: with 4 threads,
  // 50,000 per iteration, 200,000 together.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kContendedOps /
                          state.threads());
}
BENCHMARK(BM_SharedMutexContended)
    ->ArgName("writers_per_8")
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Threads(static_cast<int>(default_worker_count()))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace korvo

BENCHMARK_MAIN();
