#include "cache_kinds.hpp"

#include <algorithm>
#include <array>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/cache/redis/redis_cache.hpp>

#include "drill_cache.hpp"
#include "phases.hpp"

namespace cachedrill {
namespace {

constexpr CacheKind kHashMap{drill::kHashMapLabel, &drill_cache<korvo::HashMapCache>};
constexpr CacheKind kRedis{"redis", &drill_cache<korvo::RedisCache>};

// `rediss` too, so that the Redis cache's own parser says why it refuses it (no TLS).
constexpr std::array<std::string_view, 4> kRedisSchemes = {"redis", "rediss", "unix",
                                                           "redis+cluster"};

}  // namespace

std::expected<CacheKind, std::string> choose_cache(std::string_view url) {
  if (url == kHashMap.label) return kHashMap;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(
        "the cache URL is neither hashmap nor a URL with a scheme (redis://, unix://, "
        "redis+cluster://)");
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  if (std::ranges::find(kRedisSchemes, scheme) == kRedisSchemes.end()) {
    return std::unexpected("unknown cache URL scheme '" + std::string(scheme) +
                           "' (known: redis, unix, redis+cluster)");
  }
  return kRedis;
}

}  // namespace cachedrill
