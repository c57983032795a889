#pragma once
// A few connections to one Redis server, over which a cache spreads its requests.
//
// - `connect` makes `connections` connections (at least one) to the URL's first endpoint, each
//   with the URL's credentials and database (see redis_connection.hpp), and completes with the pool
//   or with the first connection's error. The URL must outlive the `co_await`.
// - `open` makes the same pool without connecting: each connection connects on its first request
//   (a cluster's node, which need not be up for the cache to start).
// - `execute` hands the request to the connections in turn; its contract is the connection's.
//   `execute_asking` sends `ASKING` and the command together over one of them.
// - The pool is shared by the cache's handles; the last one to go may go on any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/redis/detail/redis_connection.hpp>
#include <korvo/cache/redis/redis_url.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace korvo::redis::detail {

class RedisPool {
 public:
  static Task<std::expected<std::shared_ptr<RedisPool>, CacheError>> connect(
      const RedisUrl& url, std::uint32_t connections, std::chrono::seconds timeout);
  // `url` names one endpoint and `connections` is at least one. Throws std::logic_error outside a
  // runtime's tasks.
  static std::shared_ptr<RedisPool> open(const RedisUrl& url, std::uint32_t connections,
                                         std::chrono::seconds timeout);

  explicit RedisPool(std::vector<std::unique_ptr<RedisConnection>> connections) noexcept
      : connections_(std::move(connections)) {}

  RedisConnection::Execution execute(std::span<const std::string_view> args,
                                     std::stop_token stop = {}) noexcept {
    return pick().execute(args, std::move(stop));
  }
  RedisConnection::Execution execute_asking(std::span<const std::string_view> args,
                                            std::stop_token stop = {}) noexcept {
    return pick().execute_asking(args, std::move(stop));
  }

  std::size_t size() const noexcept { return connections_.size(); }
  // The connection the next request goes to, for an awaiter that makes its `Execution` in place.
  ConnectionCore& next_core() noexcept { return pick().core(); }

 private:
  RedisConnection& pick() noexcept {
    if (connections_.size() == 1) return *connections_.front();
    const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    return *connections_[turn % connections_.size()];
  }

  std::vector<std::unique_ptr<RedisConnection>> connections_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace korvo::redis::detail
