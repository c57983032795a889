#include "cache_kinds.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cachedrill {
namespace {

TEST(CacheChoice, HashmapOrNothingNamesTheInMemoryCache) {
  for (const char* url : {"hashmap", ""}) {
    const auto kind = choose_cache(url);
    ASSERT_TRUE(kind.has_value()) << url << ": " << kind.error();
    EXPECT_EQ(kind->label, "hashmap");
    EXPECT_NE(kind->drill, nullptr);
  }
}

// The Redis cache's URL forms choose it, their schemes in any case (its own parser judges the rest
// of the URL, and says why it refuses the TLS forms); anything else is refused as unknown. No
// message repeats the URL, which may carry a password.
TEST(CacheChoice, RedisFormsInAnyCaseChooseTheRedisCacheAndTheRestAreUnknown) {
  for (const char* url :
       {"redis://user:secret@127.0.0.1:6379/0", "REDIS://127.0.0.1", "unix:///run/secret.sock",
        "Unix:///run/secret.sock", "redis+cluster://127.0.0.1:7000,127.0.0.1:7001",
        "REDIS+CLUSTER://127.0.0.1:7000", "rediss://127.0.0.1", "rediss+cluster://127.0.0.1"}) {
    const auto kind = choose_cache(url);
    ASSERT_TRUE(kind.has_value()) << url << ": " << kind.error();
    EXPECT_EQ(kind->label, "redis");
    EXPECT_NE(kind->drill, nullptr);
  }
  const std::string no_scheme =
      "the cache URL is neither hashmap nor a URL with a scheme (redis://, unix://, "
      "redis+cluster://)";
  struct Case {
    const char* url;
    std::string error;
  };
  for (const auto& [url, error] : {
           Case{"memcached://127.0.0.1:11211",
                "unknown cache URL scheme 'memcached' (known: redis, unix, redis+cluster)"},
           Case{"://127.0.0.1", no_scheme},
           Case{"HashMap", no_scheme},
           Case{"redis:127.0.0.1", no_scheme},
           Case{"user:secret://127.0.0.1", no_scheme},
       }) {
    const auto kind = choose_cache(url);
    ASSERT_FALSE(kind.has_value()) << url;
    EXPECT_EQ(kind.error(), error) << url;
  }
}

}  // namespace
}  // namespace cachedrill
