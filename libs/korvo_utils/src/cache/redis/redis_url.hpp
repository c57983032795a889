#pragma once
// Where a Redis cache connects, as its URL names it:
//
//   redis://[user[:password]@]host[:port][/db]     one server over TCP (port 6379 by default)
//   unix:///path/to/socket[?db=N]                  one server over a Unix socket
//   redis+cluster://host:port[,host:port...]       a cluster, through these seed nodes

#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::redis {

// One server: a TCP host and port, or a Unix socket when `socket_path` is not empty.
struct Endpoint {
  std::string host;
  std::uint16_t port = 6379;
  std::string socket_path;
};

struct RedisUrl {
  bool cluster = false;
  // The one server, or the cluster's seed nodes.
  std::vector<Endpoint> endpoints;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::uint32_t database = 0;
};

// A malformed URL or an unknown scheme is an error whose message says what is wrong; it never
// repeats the password.
std::expected<RedisUrl, CacheError> parse_redis_url(std::string_view url);

}  // namespace korvo::redis
