#include <korvo/cache/redis/redis_url.hpp>
// Tables of URLs that parse, with what they parse to, and of URLs that do not, with a piece of the
// message that says why.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvo::redis {
namespace {

Endpoint tcp(std::string host, std::uint16_t port = 6379) {
  return Endpoint{.host = std::move(host), .port = port, .socket_path = {}};
}
Endpoint socket(std::string path) {
  return Endpoint{.host = {}, .port = 0, .socket_path = std::move(path)};
}

TEST(ParseRedisUrl, GoodUrls) {
  struct Case {
    std::string_view url;
    bool cluster;
    std::vector<Endpoint> endpoints;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::uint32_t database;
  };
  const Case cases[] = {
      {"redis://localhost", false, {tcp("localhost")}, {}, {}, 0},
      {"redis://127.0.0.1:7000", false, {tcp("127.0.0.1", 7000)}, {}, {}, 0},
      {"REDIS://Cache.Example:1/", false, {tcp("Cache.Example", 1)}, {}, {}, 0},
      {"redis://host:65535/15", false, {tcp("host", 65535)}, {}, {}, 15},
      {"redis://host/2147483647", false, {tcp("host")}, {}, {}, 2147483647},
      {"redis://[::1]", false, {tcp("::1")}, {}, {}, 0},
      {"redis://[2001:db8::7]:6380/3", false, {tcp("2001:db8::7", 6380)}, {}, {}, 3},
      {"redis://al%20ice:p%40ss%3Aw0rd@h", false, {tcp("h")}, "al ice", "p@ss:w0rd", 0},
      {"redis://:only-password@h", false, {tcp("h")}, {}, "only-password", 0},
      {"redis://user@h", false, {tcp("h")}, "user", {}, 0},
      {"redis://user:@h", false, {tcp("h")}, "user", "", 0},
      // A bare '@' or '/' in the password: the user information ends at the last '@'.
      {"redis://u:a@b/c@h:1/2", false, {tcp("h", 1)}, "u", "a@b/c", 2},
      {"redis://my%2Dhost", false, {tcp("my-host")}, {}, {}, 0},
      {"unix:///run/redis.sock", false, {socket("/run/redis.sock")}, {}, {}, 0},
      {"unix:///tmp/a%20b.sock?db=4", false, {socket("/tmp/a b.sock")}, {}, {}, 4},
      {"unix://u:p%2F@/tmp/r.sock", false, {socket("/tmp/r.sock")}, "u", "p/", 0},
      {"redis+cluster://a:7000", true, {tcp("a", 7000)}, {}, {}, 0},
      {"redis+cluster://a:7000,b,[::1]:7002/0",
       true,
       {tcp("a", 7000), tcp("b"), tcp("::1", 7002)},
       {},
       {},
       0},
      {"redis+cluster://u:p@a:1,b:2", true, {tcp("a", 1), tcp("b", 2)}, "u", "p", 0},
  };
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.url);
    const auto parsed = parse_redis_url(expected.url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->cluster, expected.cluster);
    ASSERT_EQ(parsed->endpoints.size(), expected.endpoints.size());
    for (std::size_t i = 0; i < expected.endpoints.size(); ++i) {
      EXPECT_EQ(parsed->endpoints[i].host, expected.endpoints[i].host) << i;
      EXPECT_EQ(parsed->endpoints[i].port, expected.endpoints[i].port) << i;
      EXPECT_EQ(parsed->endpoints[i].socket_path, expected.endpoints[i].socket_path) << i;
    }
    EXPECT_EQ(parsed->user, expected.user);
    EXPECT_EQ(parsed->password, expected.password);
    EXPECT_EQ(parsed->database, expected.database);
  }
}

// Every bad URL that has a password uses "s3cret", which no message may repeat.
TEST(ParseRedisUrl, BadUrlsSayWhatIsWrongAndNeverShowThePassword) {
  struct Case {
    std::string_view url;
    std::string_view message;
  };
  const std::string long_path = "unix:///" + std::string(108, 's');
  const Case cases[] = {
      {"", "empty URL"},
      {"localhost:6379", "no scheme"},
      {"user:s3cret://host", "no scheme"},
      {"http://host", "unknown scheme 'http'"},
      {"rediss://host", "TLS (rediss://) is not supported"},
      {"rediss+cluster://host", "TLS"},
      {"redis://", "missing host"},
      {"redis://u:s3cret@", "missing host"},
      {"redis://u:s3cret@:6379", "missing host"},
      {"redis:///3", "missing host"},
      {"redis://host:", "bad port ''"},
      {"redis://host:abc", "bad port 'abc'"},
      {"redis://host:0", "bad port '0'"},
      {"redis://host:65536", "bad port '65536'"},
      {"redis://host:+1", "bad port '+1'"},
      {"redis://u:s3cret@host:99999999999999999999", "bad port"},
      {"redis://::1", "IPv6 address must be in brackets"},
      {"redis://[::1", "bad host '[::1'"},
      {"redis://[::g]", "bad host"},
      {"redis://ho st", "bad host 'ho st'"},
      {"redis://a,b", "names one server"},
      {"redis://host/x", "bad database 'x'"},
      {"redis://host/-1", "bad database"},
      {"redis://host/2147483648", "bad database"},
      {"redis://u:s3cret@host/1/2", "unexpected '/2' at the end"},
      {"redis://host?db=1", "unexpected '?db=1'"},
      {"redis://host#x", "unexpected '#x'"},
      {"redis://u%zz:p@host", "bad percent-escape in the user name"},
      {"redis://u:s3cret%4@host", "bad percent-escape in the password"},
      {"redis+cluster://a:1,,b:2", "empty seed node"},
      {"redis+cluster://a:1,", "empty seed node"},
      {"redis+cluster://,a:1", "empty seed node"},
      {"redis+cluster://a:1,b:x", "bad port 'x'"},
      {"redis+cluster://u:s3cret@a:1/1", "a cluster has only database 0"},
      {"unix://", "missing socket path"},
      {"unix:///", "missing socket path"},
      {"unix://host/tmp/r.sock", "takes no host"},
      {"unix://u:s3cret/x@/tmp/r.sock", "takes no host"},
      {"unix:///tmp/a%00b", "NUL byte"},
      {"unix:///tmp/a%G0", "bad percent-escape in the socket path"},
      {long_path, "longer than 107 bytes"},
      {"unix:///tmp/r.sock?db=x", "bad database 'x'"},
      {"unix:///tmp/r.sock?db=", "bad database ''"},
      {"unix:///tmp/r.sock?db", "unknown query parameter 'db'"},
      {"unix://u:s3cret@/tmp/r.sock?timeout=1", "unknown query parameter 'timeout'"},
      {"unix:///tmp/r.sock#x", "unexpected '#x'"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    const auto parsed = parse_redis_url(url);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().message.find(message), std::string::npos) << parsed.error().message;
    EXPECT_EQ(parsed.error().message.find("s3cret"), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace korvo::redis
