#include "url_without_password.hpp"

#include <gtest/gtest.h>

namespace cachedrill {
namespace {

TEST(UrlWithoutPassword, TakesThePasswordOutAndLeavesTheRest) {
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const auto& [url, shown] : {
           Case{"hashmap", "hashmap"},
           Case{"redis://127.0.0.1:6379/2", "redis://127.0.0.1:6379/2"},
           Case{"redis://user:secret@127.0.0.1:6379/2", "redis://user@127.0.0.1:6379/2"},
           Case{"redis://user@127.0.0.1", "redis://user@127.0.0.1"},
           Case{"redis://:secret@127.0.0.1", "redis://127.0.0.1"},
           Case{"redis://user:@[::1]:7000", "redis://user@[::1]:7000"},
           // A TCP URL's user information ends at its last '@'.
           Case{"redis://user:se@c/r:et@localhost/1", "redis://user@localhost/1"},
           Case{"REDIS://user:secret@host", "REDIS://user@host"},
           Case{"redis+cluster://admin:secret@10.0.0.1:7000,10.0.0.2:7001",
                "redis+cluster://admin@10.0.0.1:7000,10.0.0.2:7001"},
           // A Unix socket URL's ends before the path, which may hold '@' of its own.
           Case{"unix://user:secret@/run/redis@main.sock?db=3",
                "unix://user@/run/redis@main.sock?db=3"},
           Case{"Unix://:secret@/run/redis.sock", "Unix:///run/redis.sock"},
           Case{"unix:///run/redis@main.sock", "unix:///run/redis@main.sock"},
       }) {
    EXPECT_EQ(url_without_password(url), shown) << url;
  }
}

}  // namespace
}  // namespace cachedrill
