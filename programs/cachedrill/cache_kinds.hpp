#pragma once
// The kinds of cache cachedrill can measure, and the choice among them by the cache URL.

#include <expected>
#include <korvo/runtime/task.hpp>
#include <string>
#include <string_view>

#include "drill_settings.hpp"

namespace cachedrill {

struct CacheKind {
  std::string_view label;  // in the report's first line
  // The drill of this kind of cache: the report, then the exit status.
  korvo::Task<int> (*drill)(std::string_view label, const DrillSettings& settings);
};

// The cache that `korvo::open_peer_cache` opens for `url`: "hashmap" (or nothing) names the
// in-memory cache, a URL whose scheme is redis, unix or redis+cluster (in any case) the Redis
// cache, which also answers for the TLS forms it refuses. Fails with the library's message for
// any other text; the message never repeats the URL, which may hold a password.
std::expected<CacheKind, std::string> choose_cache(std::string_view url);

}  // namespace cachedrill
