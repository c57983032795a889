#pragma once
// The peer cache interface: what every cache implementation offers and all its callers use.
//
// A cache maps a peer id (an exact byte string: case-sensitive, the empty id is an ordinary id) to
// one shared handle of that peer's `CachedPeer`. The cache type is itself a cheap copyable handle
// to one shared instance; copies see the same entries.
//
// - `C::create(pool_size, timeout_seconds, url)` builds a new, empty instance, or fails with a
//   `CacheError`. What the settings and the URL mean is up to the implementation.
// - `get(id)` gives a new handle to the record stored under `id`, or null; the id is borrowed.
// - `insert(std::move(id), peer)` stores `peer` under `id`, replacing (and releasing) any previous
//   record; the cache takes the id over and a handle of its own, the caller keeps its handle.
//   Reports success.
// - `remove(id)` takes the entry out and hands the cache's own handle to the caller, or null.
//
// Every operation returns a `Task` at once: the heap-allocated operation object, which the caller
// awaits for the result. Destroying it before it completes abandons the operation and releases
// what it holds. The cache handle, and anything borrowed, must outlive the awaited operation.

#include <concepts>
#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/runtime/task.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvo {

template <class Cache>
concept PeerCache = std::copyable<Cache> &&
    requires(const Cache cache, std::string owned_id, std::string_view id, const PeerHandle& peer,
             std::uint32_t setting, std::optional<std::string> url) {
  {
    Cache::create(setting, setting, std::move(url))
    } -> std::same_as<Task<std::expected<Cache, CacheError>>>;
  { cache.get(id) } -> std::same_as<Task<PeerHandle>>;
  { cache.insert(std::move(owned_id), peer) } -> std::same_as<Task<bool>>;
  { cache.remove(id) } -> std::same_as<Task<PeerHandle>>;
};

}  // namespace korvo
