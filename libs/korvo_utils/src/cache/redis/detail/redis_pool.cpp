/*
 * Builds the full set of connections before handing it to the pool, which never changes it
 * afterwards, so `pick` needs no lock to read it.
 */
#include <korvo/cache/redis/detail/redis_pool.hpp>
#include <utility>

namespace korvo::redis::detail {

Task<std::expected<std::shared_ptr<RedisPool>, CacheError>> RedisPool::connect(
    const RedisUrl& url, std::uint32_t connections, std::chrono::seconds timeout) {
  if (url.endpoints.empty()) co_return std::unexpected(CacheError{"the Redis URL names no server"});
  // An empty pool would make `pick` take a remainder by zero.
  if (connections == 0) {
    co_return std::unexpected(CacheError{"a Redis cache needs at least one connection"});
  }
  std::vector<std::unique_ptr<RedisConnection>> made;
  made.reserve(connections);
  for (std::uint32_t index = 0; index < connections; ++index) {
    // One at a time, each with the whole timeout: 4 connections at 5 s may take about 20 s.
    auto connection = co_await RedisConnection::connect(url.endpoints.front(), url, timeout);
    // Leaving here destroys `made`, which closes the connections already opened.
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    made.push_back(std::move(*connection));
  }
  co_return std::make_shared<RedisPool>(std::move(made));
}

std::shared_ptr<RedisPool> RedisPool::open(const RedisUrl& url, std::uint32_t connections,
                                           std::chrono::seconds timeout) {
  std::vector<std::unique_ptr<RedisConnection>> made;
  made.reserve(connections);
  for (std::uint32_t index = 0; index < connections; ++index) {
    // A server that is down goes unnoticed here; the requests sent to it fail instead.
    made.push_back(RedisConnection::open(url.endpoints.front(), url, timeout));
  }
  return std::make_shared<RedisPool>(std::move(made));
}

}  // namespace korvo::redis::detail
