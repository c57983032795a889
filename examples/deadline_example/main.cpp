// A cache lookup with a 50 ms deadline. The application guards its peer directory with a lock of
// its own, which a refresh holds exclusively for 200 ms: a lookup during the refresh cannot finish
// in time and gives up, cancelled cleanly; the same lookup after the refresh finds the peer.

#include <chrono>
#include <cstdio>
#include <exception>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace std::chrono_literals;

// The cache, and the lock that a refresh of several peers takes so that lookups never see half of
// it. Shared by the tasks that use it, so it lives behind a shared_ptr.
struct Directory {
  explicit Directory(korvo::HashMapCache peers) : cache(std::move(peers)) {}
  korvo::HashMapCache cache;
  korvo::AsyncRwLock refresh_lock;
};

// Both waits take the stop token, so that a deadline can cancel whichever one is pending.
korvo::Task<korvo::PeerHandle> look_up(std::shared_ptr<Directory> directory, std::string id,
                                       std::stop_token stop) {
  auto reading = co_await directory->refresh_lock.lock_shared(stop);
  co_return co_await directory->cache.get(id, stop);
}

// Holds the directory's lock for the refresh's duration, then lets go.
korvo::Task<void> finish_refresh(korvo::AsyncRwLock::ExclusiveGuard refreshing) {
  co_await korvo::sleep_for(200ms);
  refreshing.unlock();
}

korvo::Task<void> report_lookup(const std::shared_ptr<Directory>& directory,
                                const std::string& id) {
  auto lookup = [&](std::stop_token stop) { return look_up(directory, id, std::move(stop)); };
  try {
    const korvo::PeerHandle peer = co_await korvo::with_timeout(50ms, lookup);
    std::printf("%s: %s\n", id.c_str(), peer ? "found" : "not in the cache");
  } catch (const korvo::TimedOut&) {
    std::printf("%s: timed out after 50 ms\n", id.c_str());
  }
}

korvo::Task<void> run() {
  auto created = co_await korvo::HashMapCache::create(1, 60, std::nullopt);
  if (!created) throw korvo::Failure(created.error().message);
  auto directory = std::make_shared<Directory>(std::move(*created));
  const std::string id = "peer_7";
  co_await directory->cache.insert(id, korvo::CachedPeer::create());

  // A refresh starts: it holds the lock for 200 ms.
  auto refreshing = co_await directory->refresh_lock.lock();
  korvo::JoinHandle<> refresh = korvo::spawn(finish_refresh(std::move(refreshing)));
  co_await report_lookup(directory, id);

  co_await refresh;
  co_await report_lookup(directory, id);
}

}  // namespace

int main() {
  auto runtime = korvo::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "cannot start the runtime: %s\n", runtime.error().message().c_str());
    return 1;
  }
  try {
    (*runtime)->block_on(run());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
}
