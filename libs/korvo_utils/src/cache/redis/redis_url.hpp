#pragma once
// Where a Redis cache connects, as its URL names it:
//
//   redis://[user[:password]@]host[:port][/db]                  one server over TCP
//   unix://[user[:password]@]/path/to/socket[?db=N]              one server over a Unix socket
//   redis+cluster://[user[:password]@]host[:port][,host[:port]...][/0]
//                                                                a cluster, through seed nodes
//
// Schemes are case-insensitive. A host is a name, an IPv4 address or an IPv6 address in brackets
// (`[::1]`); a port is 1 to 65535, 6379 when left out, for a seed node too. The database is 0
// when left out, and at most 2147483647 (`SELECT` takes a signed 32-bit index); a cluster has
// only database 0. User name, password, host and socket path are percent-decoded (`%40` for '@');
// in a TCP URL the user information ends at the last '@', so a password may hold a bare '@' or
// '/'. An empty
// user name (`:password@`) leaves `user` absent: AUTH with the password alone. A Unix socket URL
// has no host, so user information there stands alone before the path's '/'. TLS (`rediss://`)
// is not supported.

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
