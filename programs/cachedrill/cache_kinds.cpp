#include "cache_kinds.hpp"

#include <algorithm>
#include <array>
#include <korvo/cache/hashmap/hash_map_cache.hpp>

#include "drill_cache.hpp"
#include "phases.hpp"

namespace cachedrill {
namespace {

constexpr CacheKind kHashMap{drill::kHashMapLabel, &drill_cache<korvo::HashMapCache>};
// With the Redis cache in the build, its drill goes here: &drill_cache<korvo::RedisCache>.
constexpr CacheKind kRedis{"redis", nullptr};

constexpr std::array<std::string_view, 3> kRedisSchemes = {"redis", "unix", "redis+cluster"};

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
  if (kRedis.drill == nullptr) {
    return std::unexpected("unsupported cache URL: this build of cachedrill has no Redis cache (" +
                           std::string(scheme) + "://)");
  }
  return kRedis;
}

}  // namespace cachedrill
