// timer_bench: the runtime's sleeps and deadlines under load, one figure per line. Not a Google
// Benchmark program: each shape is a whole run whose side effects (lateness, memory) are the
// figures.
//
//   taskset -c 0-3 build/release/bench/timer_bench [rounds [deadlines|get|sleeps]...]
//
// With no shape named, all three run.
// - deadlines: 64 tasks make 5 million `with_timeout(1s, lock.lock(stop))` calls in all, every one
//   finishing first, while the driving task sleeps 1 ms at a time: how late those sleeps wake, and
//   how far the resident set grows meanwhile (after a small run of the same that warms it up).
// - get loop: 64 tasks get every entry of a hash map cache of 100k peers, 10 passes, plainly and
//   with a 50 ms deadline on each get, alternated per round: the throughput of each and its ratio.
// - mass sleeps: 100k tasks sleeping 1 ms five times each: wall and CPU time.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/timeout.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocator.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double spread(const std::vector<double>& values) {
  const auto [low, high] = std::ranges::minmax(values);
  return high - low;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::vector<JoinHandle<>> spawn_each(int tasks, auto&& make) {
  std::vector<JoinHandle<>> handles;
  handles.reserve(static_cast<std::size_t>(tasks));
  for (int task = 0; task < tasks; ++task) handles.push_back(spawn(make(task)));
  return handles;
}

// `calls` in all; a first, small run touches the memory the threads will use, so that what the
// measured run's resident set gains is what it keeps in flight.
void deadlines(Runtime& runtime, long calls, bool report) {
  constexpr int kTasks = 64;
  AsyncRwLock lock;
  std::atomic<int> finished{0};
  std::atomic<long> completed{0};
  std::vector<double> late_ms;
  double rss_growth = 0;
  auto caller = [&](int /*task*/) -> Task<void> {
    long mine = 0;
    for (long call = 0; call < calls / kTasks; ++call) {
      auto guard = co_await with_timeout(
          1s, [&](std::stop_token stop) { return lock.lock(std::move(stop)); });
      ++mine;
    }
    completed.fetch_add(mine, std::memory_order_relaxed);
    finished.fetch_add(1, std::memory_order_release);
  };
  const auto start = Clock::now();
  runtime.block_on([&]() -> Task<void> {
    const double rss_before = resident_mib();
    auto handles = spawn_each(kTasks, caller);
    while (finished.load(std::memory_order_acquire) < kTasks) {
      const auto asleep = Clock::now();
      co_await sleep_for(1ms);
      late_ms.push_back(ms(Clock::now() - asleep - 1ms));
      rss_growth = std::max(rss_growth, resident_mib() - rss_before);
    }
    co_await join_all(std::move(handles));
  }());
  const double seconds = ms(Clock::now() - start) / 1000;
  if (completed.load() != calls / kTasks * kTasks) {
    throw std::runtime_error("deadlines: calls lost");
  }
  if (!report) return;
  std::ranges::sort(late_ms);
  std::printf(
      "deadlines: %ld calls in %.2f s (%.2f M/s); 1 ms sleeps: %zu, late by median %.3f ms, p99 "
      "%.3f ms, max %.3f ms; resident set grew by at most %.1f MiB\n",
      completed.load(), seconds, static_cast<double>(completed.load()) / seconds / 1e6,
      late_ms.size(), late_ms[late_ms.size() / 2], late_ms[late_ms.size() * 99 / 100],
      late_ms.back(), rss_growth);
}

void get_loop(Runtime& runtime, int rounds) {
  constexpr int kTasks = 64;
  constexpr int kEntries = 100'000;
  constexpr int kPasses = 10;
  std::vector<std::string> ids;
  ids.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) ids.push_back("peer_" + std::to_string(i));
  HashMapCache cache = runtime.block_on([&]() -> Task<HashMapCache> {
    HashMapCache made = *co_await HashMapCache::create(1, 60, std::nullopt);
    // A peer of its own per entry: gets of one shared peer would all take turns on its count.
    for (const auto& id : ids) co_await made.insert(id, CachedPeer::create());
    co_return made;
  }());
  auto pass = [&](bool deadline) {
    std::atomic<long> hits{0};
    auto share = [&](int first) -> Task<void> {
      long mine = 0;
      for (int round = 0; round < kPasses; ++round) {
        for (int i = first; i < kEntries; i += kTasks) {
          const std::string& id = ids[static_cast<std::size_t>(i)];
          // Two statements, not a conditional expression of two `co_await`s, which g++ 12 can
          // miscompile.
          PeerHandle peer;
          if (deadline) {
            peer = co_await with_timeout(
                50ms, [&](std::stop_token stop) { return cache.get(id, std::move(stop)); });
          } else {
            peer = co_await cache.get(id);
          }
          mine += peer ? 1 : 0;
        }
      }
      hits.fetch_add(mine, std::memory_order_relaxed);
    };
    const auto start = Clock::now();
    runtime.block_on([&]() -> Task<void> { co_await join_all(spawn_each(kTasks, share)); }());
    const double seconds = ms(Clock::now() - start) / 1000;
    if (hits.load() != static_cast<long>(kEntries) * kPasses) {
      throw std::runtime_error("get loop: wrong number of hits");
    }
    return static_cast<double>(kEntries) * kPasses / seconds / 1e6;
  };
  std::vector<double> plain;
  std::vector<double> with_deadline;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    // A B B A: neither variant always runs first.
    const bool deadline_first = round % 2 == 1;
    const double first = pass(deadline_first);
    const double second = pass(!deadline_first);
    plain.push_back(deadline_first ? second : first);
    with_deadline.push_back(deadline_first ? first : second);
    ratios.push_back(with_deadline.back() / plain.back());
  }
  std::printf(
      "get loop: plain %.2f M gets/s (spread %.2f), with a deadline each %.2f M/s (spread %.2f): "
      "ratio %.2f (spread %.2f), %d rounds\n",
      median(plain), spread(plain), median(with_deadline), spread(with_deadline), median(ratios),
      spread(ratios), rounds);
}

void mass_sleeps(Runtime& runtime, int rounds) {
  constexpr int kTasks = 100'000;
  constexpr int kSleeps = 5;
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<long> slept{0};
    auto sleeper = [&](int /*task*/) -> Task<void> {
      for (int i = 0; i < kSleeps; ++i) co_await sleep_for(1ms);
      slept.fetch_add(kSleeps, std::memory_order_relaxed);
    };
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    runtime.block_on([&]() -> Task<void> { co_await join_all(spawn_each(kTasks, sleeper)); }());
    wall.push_back(ms(Clock::now() - start));
    cpu.push_back(cpu_seconds() - cpu_before);
    if (slept.load() != static_cast<long>(kTasks) * kSleeps) {
      throw std::runtime_error("mass sleeps: sleeps lost");
    }
  }
  std::printf(
      "mass sleeps: 100k tasks x 5 sleeps of 1 ms: %.1f ms (spread %.1f), %.2f CPU s (spread "
      "%.2f), %d rounds\n",
      median(wall), spread(wall), median(cpu), spread(cpu), rounds);
}

}  // namespace
}  // namespace korvo

int main(int argc, char** argv) {
  drill::tune_allocator();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto chosen = [&](std::string_view shape) {
    return argc <= 2 || std::find(argv + 2, argv + argc, shape) != argv + argc;
  };
  auto runtime = korvo::Runtime::build();
  if (!runtime) {
    std::fputs("timer_bench: the runtime could not start\n", stderr);
    return 1;
  }
  std::printf("workers: %zu\n", (*runtime)->worker_count());
  try {
    if (chosen("deadlines")) {
      korvo::deadlines(**runtime, 64'000, false);
      korvo::deadlines(**runtime, 5'000'000, true);
    }
    if (chosen("get")) korvo::get_loop(**runtime, rounds);
    if (chosen("sleeps")) korvo::mass_sleeps(**runtime, rounds);
  } catch (const std::runtime_error& error) {
    std::fprintf(stderr, "timer_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
