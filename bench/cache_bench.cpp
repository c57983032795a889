// Cache benchmarks, in one run so the figures compare:
// - get/insert/remove on a cache of a million entries, from one task and from many tasks; get and
//   insert also through the handle of a cache chosen at run time (AnyPeerCache), on the same map;
// - the map and hash behind HashMapCache against the alternatives (std::unordered_map; SipHash-2-4;
//   the unkeyed std::hash), sequential, one million ids.
//
//   build/release/bench/cache_bench --benchmark_repetitions=5
//   --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <korvo/cache/any_peer_cache.hpp>
#include <korvo/cache/hashmap/detail/siphash.hpp>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/runtime.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvo {
namespace {

constexpr int kEntries = 1'000'000;

// Built on the first call and kept until the process exits, so the benchmarks here share one set
// of workers.
Runtime& shared_runtime() {
  static const auto runtime = std::move(*Runtime::build());
  return *runtime;
}

// The vector is never changed once built, so references into it stay valid in every task, and the
// element at index i is "mock_" followed by i.
const std::vector<std::string>& ids() {
  static const auto all = [] {
    std::vector<std::string> made;
    made.reserve(kEntries);
    for (int i = 0; i < kEntries; ++i) made.push_back("mock_" + std::to_string(i));
    return made;
  }();
  return all;
}

template <class Cache>
Cache filled_cache() {
  return shared_runtime().block_on([]() -> Task<Cache> {
    Cache cache = *co_await Cache::create(1, 60, std::nullopt);
    const PeerHandle peer = CachedPeer::create();
    for (const auto& id : ids()) co_await cache.insert(id, peer);
    co_return cache;
  }());
}

enum class Operation { kGet, kInsert, kRemoveAndPutBack };

// One pass of `operation` over every id, from `tasks` tasks, each owning an interleaved share.
template <class Cache = HashMapCache>
void cache_pass(benchmark::State& state, Operation operation) {
  const auto tasks = static_cast<int>(state.range(0));
  Cache cache = filled_cache<Cache>();
  const PeerHandle replacement = CachedPeer::create();
  long found = 0;
  auto share = [&](int first, std::atomic<long>& hits) -> Task<void> {
    for (int i = first; i < kEntries; i += tasks) {
      const std::string& id = ids()[static_cast<std::size_t>(i)];
      switch (operation) {
        case Operation::kGet:
          hits.fetch_add((co_await cache.get(id)) ? 1 : 0, std::memory_order_relaxed);
          break;
        case Operation::kInsert:
          hits.fetch_add(co_await cache.insert(id, replacement) ? 1 : 0, std::memory_order_relaxed);
          break;
        case Operation::kRemoveAndPutBack: {
          PeerHandle removed = co_await cache.remove(id);
          hits.fetch_add(removed ? 1 : 0, std::memory_order_relaxed);
          co_await cache.insert(id, removed);
        }
      }
    }
  };
  for (auto _ : state) {
    std::atomic<long> hits{0};
    shared_runtime().block_on([&]() -> Task<void> {
      std::vector<JoinHandle<>> handles;
      // Grown as peerdrill grows its list, so that the two measure the same work.
      // NOLINTNEXTLINE(performance-inefficient-vector-operation)
      for (int task = 0; task < tasks; ++task) handles.push_back(spawn(share(task, hits)));
      co_await join_all(std::move(handles));
    }());
    found = hits.load();
  }
  // A pass that misses entries is broken, however fast it looks.
  if (found != kEntries) state.SkipWithError("wrong number of hits");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}

void BM_CacheGet(benchmark::State& state) {
  cache_pass(state, Operation::kGet);
}
void BM_CacheInsertReplacing(benchmark::State& state) {
  cache_pass(state, Operation::kInsert);
}
void BM_CacheRemoveAndPutBack(benchmark::State& state) {
  cache_pass(state, Operation::kRemoveAndPutBack);
}
// Real time is used because the work runs on the workers, whose CPU time the main thread's clock
// would not include.
BENCHMARK(BM_CacheGet)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CacheInsertReplacing)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CacheRemoveAndPutBack)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same passes through the erased handle: its cost is the difference from the two above.
void BM_ErasedCacheGet(benchmark::State& state) {
  cache_pass<AnyPeerCache>(state, Operation::kGet);
}
void BM_ErasedCacheInsertReplacing(benchmark::State& state) {
  cache_pass<AnyPeerCache>(state, Operation::kInsert);
}
BENCHMARK(BM_ErasedCacheGet)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ErasedCacheInsertReplacing)
    ->ArgName("tasks")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The map and hash choices, sequential: insert a million ids into an empty map, then read them all.
struct SipHasher24 {
  using is_transparent = void;
  using is_avalanching = void;
  // Drawn when the hasher is constructed. Copies carry the same key, so maps copied from one
  // prototype place the ids alike.
  SipKey key = SipKey::random();
  std::size_t operator()(std::string_view bytes) const noexcept {
    return siphash<2, 4>(key, bytes);
  }
};

// Has no is_avalanching mark, so the Boost flat map mixes each hash again, and that cost is part
// of its figure.
struct StdHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view bytes) const noexcept {
    return std::hash<std::string_view>{}(bytes);
  }
};

template <class Map>
void map_insert_then_read(benchmark::State& state, const Map& prototype) {
  long found = 0;
  for (auto _ : state) {
    Map map = prototype;
    const PeerHandle peer = CachedPeer::create();
    for (const auto& id : ids()) map.try_emplace(id, peer);
    found = 0;
    for (const auto& id : ids()) found += map.find(std::string_view(id)) != map.end() ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  if (found != kEntries) state.SkipWithError("wrong number of hits");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
}

template <class Hasher>
using FlatMap = boost::unordered_flat_map<std::string, PeerHandle, Hasher, std::equal_to<>>;
template <class Hasher>
using StdMap = std::unordered_map<std::string, PeerHandle, Hasher, std::equal_to<>>;

void BM_FlatMapSipHash13(benchmark::State& state) {
  // The 0 is the initial bucket count: nothing is reserved, the same starting point as the
  // default-constructed maps below.
  map_insert_then_read(state, FlatMap<SipHasher13>(0, SipHasher13(SipKey::random())));
}
void BM_FlatMapSipHash24(benchmark::State& state) {
  map_insert_then_read(state, FlatMap<SipHasher24>());
}
void BM_FlatMapStdHash(benchmark::State& state) {
  map_insert_then_read(state, FlatMap<StdHasher>());
}
void BM_StdMapSipHash13(benchmark::State& state) {
  map_insert_then_read(state, StdMap<SipHasher13>(0, SipHasher13(SipKey::random())));
}
BENCHMARK(BM_FlatMapSipHash13)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlatMapSipHash24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlatMapStdHash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StdMapSipHash13)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvo

BENCHMARK_MAIN();
