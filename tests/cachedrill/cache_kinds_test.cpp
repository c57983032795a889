#include "cache_kinds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cachedrill {
namespace {

TEST(CacheChoice, HashmapNamesTheInMemoryCache) {
  const auto kind = choose_cache("hashmap");
  ASSERT_TRUE(kind.has_value()) << kind.error();
  EXPECT_EQ(kind->label, "hashmap");
  EXPECT_NE(kind->drill, nullptr);
}

// The Redis cache's URL forms choose it (its own parser judges the rest of the URL, and says why
// it refuses `rediss`); anything else is refused as unknown. No message repeats the URL, which may
// carry a password.
TEST(CacheChoice, RedisFormsChooseTheRedisCacheAndTheRestAreUnknown) {
  for (const char* url : {"redis://user:secret@127.0.0.1:6379/0", "unix:///run/secret.sock",
                          "redis+cluster://127.0.0.1:7000,127.0.0.1:7001", "rediss://127.0.0.1"}) {
    const auto kind = choose_cache(url);
    ASSERT_TRUE(kind.has_value()) << url << ": " << kind.error();
    EXPECT_EQ(kind->label, "redis");
    EXPECT_NE(kind->drill, nullptr);
  }
  struct Case {
    const char* url;
    const char* error;
  };
  for (const auto& [url, error] : {
           Case{"memcached://127.0.0.1:11211",
                "unknown cache URL scheme 'memcached' (known: redis, unix, redis+cluster)"},
           Case{"REDIS://127.0.0.1",
                "unknown cache URL scheme 'REDIS' (known: redis, unix, "
                "redis+cluster)"},
           Case{"://127.0.0.1", "unknown cache URL scheme '' (known: redis, unix, redis+cluster)"},
           Case{"",
                "the cache URL is neither hashmap nor a URL with a scheme (redis://, unix://, "
                "redis+cluster://)"},
           Case{"HashMap",
                "the cache URL is neither hashmap nor a URL with a scheme (redis://, "
                "unix://, redis+cluster://)"},
           Case{"redis:127.0.0.1",
                "the cache URL is neither hashmap nor a URL with a scheme "
                "(redis://, unix://, redis+cluster://)"},
       }) {
    const auto kind = choose_cache(url);
    ASSERT_FALSE(kind.has_value()) << url;
    EXPECT_EQ(kind.error(), error) << url;
  }
}

}  // namespace
}  // namespace cachedrill
