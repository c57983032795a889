#include <korvo/cache/redis/redis_url.hpp>
// Boost.URL does the parts of RFC 3986 that need care (percent-escapes, IPv4 and bracketed IPv6
// hosts, registered names, query parameters); this file only cuts the URL into those parts. The
// cluster form lists several `host:port` pairs in its authority, which no RFC 3986 parser takes
// whole, so all three forms are cut here the same way.
//
// No message repeats any part of the user information: the password is cut off at the last '@'
// before anything else is read, so the texts quoted from the rest cannot hold it.

#include <sys/un.h>

#include <algorithm>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <cstddef>
#include <korvo/cache/detail/url_scheme.hpp>
#include <limits>
#include <utility>

namespace korvo::redis {
namespace {

using Result = std::expected<RedisUrl, CacheError>;

std::unexpected<CacheError> error(std::string message) {
  return std::unexpected(CacheError{"Invalid Redis URL: " + std::move(message)});
}

std::string quoted(std::string_view text) {
  // Appended rather than `"'" + ...`, which GCC 12 warns of as an overlapping copy that it is not.
  std::string out(1, '\'');
  out.append(text).push_back('\'');
  return out;
}

// A decimal number of at most `max`, digits only (no sign, no spaces).
std::optional<std::uint32_t> parse_number(std::string_view text, std::uint32_t max) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, failure] = std::from_chars(text.data(), end, value);
  if (text.empty() || failure != std::errc{} || stop != end || value > max) return std::nullopt;
  return value;
}

std::expected<std::string, CacheError> decode(std::string_view encoded, std::string_view what) {
  auto checked = boost::urls::make_pct_string_view(encoded);
  if (!checked) return error("bad percent-escape in the " + std::string(what));
  return checked->decode();
}

// `user[:password]`, both percent-decoded; an empty user is absent (`:password@` gives only a
// password, as Redis's AUTH with one argument takes).
std::expected<void, CacheError> parse_userinfo(std::string_view userinfo, RedisUrl& url) {
  const std::size_t colon = userinfo.find(':');
  auto user = decode(userinfo.substr(0, colon), "user name");
  if (!user) return std::unexpected(std::move(user.error()));
  if (!user->empty()) url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = decode(userinfo.substr(colon + 1), "password");
    if (!password) return std::unexpected(std::move(password.error()));
    url.password = std::move(*password);
  }
  return {};
}

// `host[:port]`, the host a name, an IPv4 address or an IPv6 address in brackets.
std::expected<Endpoint, CacheError> parse_endpoint(std::string_view text) {
  // The port's ':' follows the host: right after the ']' of a bracketed one, else the last ':'.
  // (With no ']', npos + 1 is 0, the '[', and the whole text stays the host, to be refused.)
  const std::size_t colon = text.starts_with('[') ? text.find(']') + 1 : text.rfind(':');
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (colon < text.size() && text[colon] == ':') {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return error("missing host");
  if (host.front() != '[' && host.find(':') != std::string_view::npos) {
    return error("an IPv6 address must be in brackets: " + quoted(text));
  }
  // Alone, the host is an authority with neither user information nor port.
  const auto authority = boost::urls::parse_authority(host);
  if (!authority) return error("bad host " + quoted(host));

  Endpoint endpoint;
  endpoint.host = authority->host_address();
  if (port) {
    const auto number = parse_number(*port, std::numeric_limits<std::uint16_t>::max());
    if (!number || *number == 0) return error("bad port " + quoted(*port) + " (1 to 65535)");
    endpoint.port = static_cast<std::uint16_t>(*number);
  }
  return endpoint;
}

// The database index: `SELECT` takes a signed 32-bit number.
std::expected<std::uint32_t, CacheError> parse_database(std::string_view text) {
  const auto number = parse_number(text, std::numeric_limits<std::int32_t>::max());
  if (!number) return error("bad database " + quoted(text) + " (0 to 2147483647)");
  return *number;
}

// After `redis://` or `redis+cluster://`: `[userinfo@]endpoints[/[db]]`.
Result parse_network(std::string_view rest, bool cluster) {
  RedisUrl url;
  url.cluster = cluster;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (auto parsed = parse_userinfo(rest.substr(0, at), url); !parsed) {
      return std::unexpected(std::move(parsed.error()));
    }
    rest.remove_prefix(at + 1);
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.empty()) return error("missing host");

  // A registered name may hold a ',', so the check cannot be left to the host's grammar.
  if (!cluster && authority.find(',') != std::string_view::npos) {
    return error("a redis:// URL names one server; redis+cluster:// takes several");
  }
  for (std::size_t start = 0; start <= authority.size();) {
    const std::size_t comma = std::min(authority.find(',', start), authority.size());
    const std::string_view seed = authority.substr(start, comma - start);
    if (seed.empty() && cluster) return error("empty seed node in the cluster's list");
    auto endpoint = parse_endpoint(seed);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    url.endpoints.push_back(std::move(*endpoint));
    start = comma + 1;
  }

  if (after.starts_with('/')) {
    after.remove_prefix(1);
    const std::string_view digits = after.substr(0, after.find_first_of("/?#"));
    after.remove_prefix(digits.size());
    if (!digits.empty()) {
      auto database = parse_database(digits);
      if (!database) return std::unexpected(std::move(database.error()));
      if (cluster && *database != 0) return error("a cluster has only database 0");
      url.database = *database;
    }
  }
  if (!after.empty()) return error("unexpected " + quoted(after) + " at the end");
  return url;
}

// After `unix://`: `[userinfo@]/path[?db=N]`. The authority holds no host, only, when present,
// the user information: `unix://user:password@/path`.
Result parse_unix(std::string_view rest) {
  RedisUrl url;
  const std::size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return error("missing socket path");
  const std::string_view authority = rest.substr(0, path_start);
  if (!authority.empty()) {
    if (!authority.ends_with('@')) {
      return error("a unix:// URL takes no host: unix:///path or unix://user:password@/path");
    }
    if (auto parsed = parse_userinfo(authority.substr(0, authority.size() - 1), url); !parsed) {
      return std::unexpected(std::move(parsed.error()));
    }
  }
  rest.remove_prefix(path_start);

  const std::size_t query_start = rest.find_first_of("?#");
  auto path = decode(rest.substr(0, query_start), "socket path");
  if (!path) return std::unexpected(std::move(path.error()));
  if (*path == "/") return error("missing socket path");
  if (path->find('\0') != std::string::npos) return error("NUL byte in the socket path");
  if (path->size() >= sizeof(sockaddr_un::sun_path)) {
    return error("socket path longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) +
                 " bytes");
  }
  url.endpoints.push_back(Endpoint{.host = {}, .port = 0, .socket_path = std::move(*path)});
  if (query_start == std::string_view::npos) return url;

  std::string_view query = rest.substr(query_start);
  if (query.front() == '#') return error("unexpected " + quoted(query) + " at the end");
  query.remove_prefix(1);
  const auto params = boost::urls::parse_query(query);
  if (!params) return error("bad query " + quoted(query));
  for (const auto& param : *params) {
    if (param.key != "db" || !param.has_value) {
      return error("unknown query parameter " + quoted(param.key) + " (only db=N)");
    }
    auto database = parse_database(param.value);
    if (!database) return std::unexpected(std::move(database.error()));
    url.database = *database;
  }
  return url;
}

}  // namespace

std::expected<RedisUrl, CacheError> parse_redis_url(std::string_view url) {
  if (url.empty()) return error("empty URL");
  const std::optional<std::string_view> scheme = korvo::detail::url_scheme(url);
  if (!scheme) return error("no scheme: redis://, unix:// or redis+cluster:// expected");
  const std::string_view rest = url.substr(scheme->size() + 3);
  using boost::urls::grammar::ci_is_equal;
  if (ci_is_equal(*scheme, "redis")) return parse_network(rest, false);
  if (ci_is_equal(*scheme, "redis+cluster")) return parse_network(rest, true);
  if (ci_is_equal(*scheme, "unix")) return parse_unix(rest);
  if (ci_is_equal(*scheme, "rediss") || ci_is_equal(*scheme, "rediss+cluster")) {
    return error("TLS (" + std::string(*scheme) + "://) is not supported");
  }
  return error("unknown scheme " + quoted(*scheme) + ": redis://, unix:// or redis+cluster://");
}

}  // namespace korvo::redis
