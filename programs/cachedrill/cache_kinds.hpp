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
  // The drill instantiated for this kind's cache type: the report, then the exit status. Null for
  // a kind this build does not have.
  korvo::Task<int> (*drill)(std::string_view label, const DrillSettings& settings);
};

// "hashmap" names the in-memory cache; a URL whose scheme is redis, unix or redis+cluster names
// the Redis cache. Fails with a message for any other text, and for the Redis forms while this
// build has no Redis cache. The message never repeats the URL, which may hold a password.
std::expected<CacheKind, std::string> choose_cache(std::string_view url);

}  // namespace cachedrill
