#pragma once
// A peer cache chosen at run time: one handle type for the in-memory cache and the Redis cache,
// so that a program can take its cache from a URL in its configuration instead of being a
// template over the cache type.
//
// - `open_peer_cache(url, connections, timeout_seconds)` opens the cache that `url` names:
//   `HashMapCache` for an empty URL or `hashmap`, `RedisCache` for the `redis://`, `unix://` and
//   `redis+cluster://` forms (see redis_url.hpp; schemes are case-insensitive). The settings and
//   the URL go to that cache's `create`, which the hash map ignores. The TLS forms (`rediss://`,
//   `rediss+cluster://`) go to the Redis cache too, which refuses them with its own message. Any
//   other text, or a cache that cannot be opened: a `CacheError` saying which, whose message never
//   repeats the URL's password.
// - `AnyPeerCache` is a `PeerCache`, with the wrapped cache's own results, exceptions
//   (`CacheFailure` from a Redis cache), cancellation through the trailing `std::stop_token` and
//   rules for abandoning an operation: see hash_map_cache.hpp and redis_cache.hpp. Its `create`
//   is `open_peer_cache`, with an absent URL taken as the empty one.
// - Copies share the one wrapped instance, as copies of the wrapped handle do. A moved-from
//   handle may only be assigned to or destroyed.
// - Cost: the wrapped handle lives inside this one (no allocation of its own), and each operation,
//   copy and release is one indirect call to the wrapped cache's own. An operation allocates what
//   the wrapped cache's allocates (its `Task`), and nothing more. A copy costs what a copy of the
//   wrapped handle costs: for the hash map, no shared line written (see `detail::StripedRef`).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace korvo {

class HashMapCache;
class RedisCache;

enum class PeerCacheKind { kHashMap, kRedis };

// Which cache `url` names, as `open_peer_cache` chooses it, without opening it: the URL itself is
// judged by that cache's `create`.
std::expected<PeerCacheKind, CacheError> peer_cache_kind(std::string_view url);

class AnyPeerCache;

Task<std::expected<AnyPeerCache, CacheError>> open_peer_cache(std::string url,
                                                              std::uint32_t connections,
                                                              std::uint32_t timeout_seconds);

namespace detail {

// What an `AnyPeerCache` does with the handle it holds, one table per wrapped cache type.
struct PeerCacheOperations {
  void (*copy)(const void* from, void* to) noexcept;
  void (*move)(void* from, void* to) noexcept;
  void (*destroy)(void* cache) noexcept;
  Task<PeerHandle> (*get)(const void* cache, std::string_view id, std::stop_token stop);
  Task<bool> (*insert)(const void* cache, std::string id, const PeerHandle& peer,
                       std::stop_token stop);
  Task<PeerHandle> (*remove)(const void* cache, std::string_view id, std::stop_token stop);
  PeerCacheKind kind;
};

}  // namespace detail

class AnyPeerCache {
 public:
  static Task<std::expected<AnyPeerCache, CacheError>> create(std::uint32_t connections,
                                                              std::uint32_t timeout_seconds,
                                                              std::optional<std::string> url);

  // Wraps a cache already open.
  explicit AnyPeerCache(HashMapCache cache) noexcept;
  explicit AnyPeerCache(RedisCache cache) noexcept;

  AnyPeerCache(const AnyPeerCache& other) noexcept : operations_(other.operations_) {
    operations_->copy(other.storage_, storage_);
  }
  AnyPeerCache(AnyPeerCache&& other) noexcept : operations_(other.operations_) {
    operations_->move(other.storage_, storage_);
  }
  AnyPeerCache& operator=(const AnyPeerCache& other) noexcept {
    if (this != &other) *this = AnyPeerCache(other);
    return *this;
  }
  AnyPeerCache& operator=(AnyPeerCache&& other) noexcept {
    if (this != &other) {
      operations_->destroy(storage_);
      operations_ = other.operations_;
      operations_->move(other.storage_, storage_);
    }
    return *this;
  }
  ~AnyPeerCache() { operations_->destroy(storage_); }

  // The kind of the wrapped cache.
  PeerCacheKind kind() const noexcept { return operations_->kind; }

  Task<PeerHandle> get(std::string_view id, std::stop_token stop = {}) const {
    return operations_->get(storage_, id, std::move(stop));
  }
  Task<bool> insert(std::string id, const PeerHandle& peer, std::stop_token stop = {}) const {
    return operations_->insert(storage_, std::move(id), peer, std::move(stop));
  }
  Task<PeerHandle> remove(std::string_view id, std::stop_token stop = {}) const {
    return operations_->remove(storage_, id, std::move(stop));
  }

 private:
  // Room for either library cache's handle (a pointer and a count, or a shared_ptr); checked
  // where they are wrapped.
  static constexpr std::size_t kStorageSize = 2 * sizeof(void*);

  const detail::PeerCacheOperations* operations_;
  alignas(void*) std::byte storage_[kStorageSize]{};
};

static_assert(PeerCache<AnyPeerCache>);

}  // namespace korvo
