// Stores a few peers in a cache from concurrent tasks and reads each back.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kPeerCount = 8;

// Parameters are taken by value: a spawned task runs on after the statement that spawned it, so it
// must not refer to the spawner's locals. Copies of the cache share one instance.
korvo::Task<void> store_and_read_back(korvo::HashMapCache cache, std::string id) {
  const korvo::PeerHandle stored = korvo::CachedPeer::create();
  co_await cache.insert(id, stored);
  const korvo::PeerHandle found = co_await cache.get(id);
  if (found != stored) throw korvo::Failure("the record under " + id + " is not the one stored");
}

// The top-level task: runs on the thread that calls block_on, and spawns onto the workers.
korvo::Task<std::size_t> count_peers_found(std::size_t peer_count) {
  auto created = co_await korvo::HashMapCache::create(1, 60, std::nullopt);
  if (!created) throw korvo::Failure(created.error().message);
  const korvo::HashMapCache cache = *created;

  std::vector<korvo::JoinHandle<>> handles;
  for (std::size_t index = 0; index < peer_count; ++index) {
    handles.push_back(korvo::spawn(store_and_read_back(cache, "peer_" + std::to_string(index))));
  }
  // One outcome per task, in spawn order; a task that threw has also been reported on stderr.
  const std::vector<korvo::Outcome> outcomes = co_await korvo::join_all(std::move(handles));
  co_return static_cast<std::size_t>(std::ranges::count_if(
      outcomes, [](const korvo::Outcome& outcome) { return outcome.has_value(); }));
}

}  // namespace

int main() {
  auto runtime = korvo::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "cannot start the runtime: %s\n", runtime.error().message().c_str());
    return 1;
  }
  try {
    const std::size_t found = (*runtime)->block_on(count_peers_found(kPeerCount));
    std::printf("found %zu of %zu peers\n", found, kPeerCount);
    return found == kPeerCount ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
}
