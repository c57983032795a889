#include <korvo/cache/any_peer_cache.hpp>
// The choice of a cache by its URL, and the tables through which a handle reaches the cache it
// wraps.

#include <array>
#include <boost/url/grammar/ci_string.hpp>
#include <korvo/cache/detail/url_scheme.hpp>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/cache/redis/redis_cache.hpp>
#include <new>

namespace korvo {
namespace {

// The TLS forms too, so that the Redis cache's own parser says why it refuses them.
constexpr std::array<std::string_view, 5> kRedisSchemes = {"redis", "unix", "redis+cluster",
                                                           "rediss", "rediss+cluster"};

template <class Cache>
const Cache& wrapped(const void* storage) noexcept {
  return *std::launder(static_cast<const Cache*>(storage));
}

template <class Cache>
Cache& wrapped(void* storage) noexcept {
  return *std::launder(static_cast<Cache*>(storage));
}

template <class Cache>
constexpr detail::PeerCacheOperations kOperations{
    .copy = [](const void* from, void* to) noexcept { new (to) Cache(wrapped<Cache>(from)); },
    .move = [](void* from, void* to) noexcept { new (to) Cache(std::move(wrapped<Cache>(from))); },
    .destroy = [](void* cache) noexcept { wrapped<Cache>(cache).~Cache(); },
    .get = [](const void* cache, std::string_view id,
              std::stop_token stop) { return wrapped<Cache>(cache).get(id, std::move(stop)); },
    .insert =
        [](const void* cache, std::string id, const PeerHandle& peer, std::stop_token stop) {
          return wrapped<Cache>(cache).insert(std::move(id), peer, std::move(stop));
        },
    .remove =
        [](const void* cache, std::string_view id, std::stop_token stop) {
          return wrapped<Cache>(cache).remove(id, std::move(stop));
        },
    .kind = std::same_as<Cache, HashMapCache> ? PeerCacheKind::kHashMap : PeerCacheKind::kRedis,
};

template <class Cache>
std::expected<AnyPeerCache, CacheError> erased(std::expected<Cache, CacheError> opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  return AnyPeerCache(std::move(*opened));
}

}  // namespace

std::expected<PeerCacheKind, CacheError> peer_cache_kind(std::string_view url) {
  if (url.empty() || url == "hashmap") return PeerCacheKind::kHashMap;
  const std::optional<std::string_view> scheme = detail::url_scheme(url);
  if (!scheme) {
    return std::unexpected(
        CacheError{"the cache URL is neither hashmap nor a URL with a scheme (redis://, unix://, "
                   "redis+cluster://)"});
  }
  for (const std::string_view known : kRedisSchemes) {
    if (boost::urls::grammar::ci_is_equal(*scheme, known)) return PeerCacheKind::kRedis;
  }
  return std::unexpected(CacheError{"unknown cache URL scheme '" + std::string(*scheme) +
                                    "' (known: redis, unix, redis+cluster)"});
}

Task<std::expected<AnyPeerCache, CacheError>> open_peer_cache(std::string url,
                                                              std::uint32_t connections,
                                                              std::uint32_t timeout_seconds) {
  const auto kind = peer_cache_kind(url);
  if (!kind) co_return std::unexpected(kind.error());
  if (*kind == PeerCacheKind::kHashMap) {
    auto opened = co_await HashMapCache::create(connections, timeout_seconds, std::nullopt);
    co_return erased(std::move(opened));
  }
  auto opened = co_await RedisCache::create(connections, timeout_seconds, std::move(url));
  co_return erased(std::move(opened));
}

Task<std::expected<AnyPeerCache, CacheError>> AnyPeerCache::create(std::uint32_t connections,
                                                                   std::uint32_t timeout_seconds,
                                                                   std::optional<std::string> url) {
  return open_peer_cache(std::move(url).value_or(std::string()), connections, timeout_seconds);
}

// Each wraps by the table's own move, so that what a handle holds is always made by its table.
AnyPeerCache::AnyPeerCache(HashMapCache cache) noexcept : operations_(&kOperations<HashMapCache>) {
  static_assert(sizeof(HashMapCache) <= kStorageSize && alignof(HashMapCache) <= alignof(void*));
  operations_->move(&cache, storage_);
}

AnyPeerCache::AnyPeerCache(RedisCache cache) noexcept : operations_(&kOperations<RedisCache>) {
  static_assert(sizeof(RedisCache) <= kStorageSize && alignof(RedisCache) <= alignof(void*));
  operations_->move(&cache, storage_);
}

}  // namespace korvo
