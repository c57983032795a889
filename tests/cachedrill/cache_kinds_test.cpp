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

// Until the Redis cache is in the build, its three URL forms are known but refused; anything else
// is refused as unknown. No message repeats the URL, which may carry a password.
TEST(CacheChoice, RefusesRedisFormsAsUnsupportedAndTheRestAsUnknown) {
  struct Case {
    const char* url;
    const char* error;
  };
  for (const auto& [url, error] : {
           Case{"redis://user:secret@127.0.0.1:6379/0",
                "unsupported cache URL: this build of cachedrill has no Redis cache (redis://)"},
           Case{"unix:///run/secret.sock",
                "unsupported cache URL: this build of cachedrill has no Redis cache (unix://)"},
           Case{"redis+cluster://127.0.0.1:7000,127.0.0.1:7001",
                "unsupported cache URL: this build of cachedrill has no Redis cache "
                "(redis+cluster://)"},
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
