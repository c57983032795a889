#pragma once
// Which node of a Redis Cluster serves a key, and the sending of a command there.
//
// - `connect` asks the seed nodes in turn for the slot map (CLUSTER SLOTS) and connects to every
//   master in it; it fails only when no seed answers with a map.
// - `execute` sends a command about `key` to the master of the key's slot (key_slot.hpp) over that
//   node's connections. On `MOVED slot host:port` the slot is given to that node at once
//   (connecting to it when it is new), the first task to meet a `MOVED` while no reload runs
//   reloads the whole map from that node, and the command goes again; on `ASK slot host:port` the
//   command goes once to that node, after `ASKING`, over a connection of its own so that no other
//   command comes between the two. After five redirections the operation fails with `CacheFailure`.
//   A slot no node serves fails the operation too. Everything else is the connection's contract
//   (redis_connection.hpp).
// - Node connections live as long as the router, also those of nodes the map no longer names.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/redis/detail/redis_pool.hpp>
#include <korvo/cache/redis/detail/reply.hpp>
#include <korvo/cache/redis/key_slot.hpp>
#include <korvo/cache/redis/redis_url.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace korvo::redis::detail {

class ClusterRouter {
 public:
  static Task<std::expected<std::shared_ptr<ClusterRouter>, CacheError>> connect(
      const RedisUrl& url, std::uint32_t connections, std::chrono::seconds timeout);

  Task<Reply> execute(std::string_view key, std::span<const std::string_view> args,
                      std::stop_token stop);

  ClusterRouter(const RedisUrl& url, std::uint32_t connections, std::chrono::seconds timeout);

 private:
  struct Node {
    Endpoint endpoint;
    std::shared_ptr<RedisPool> pool;
  };
  static constexpr int kMaxRedirections = 5;
  static constexpr std::int32_t kNoNode = -1;

  // The URL of one node, with the cluster's credentials.
  RedisUrl url_of(const Endpoint& endpoint) const;
  std::shared_ptr<RedisPool> pool_of_slot(std::uint16_t slot) const;
  std::shared_ptr<RedisPool> pool_of_node(std::int32_t index) const;
  // The index of the node at `endpoint`, connecting to it first when it is new.
  Task<std::expected<std::int32_t, CacheError>> node_at(const Endpoint& endpoint);
  // Replaces the slot map with the one `from` (the node at `asked`) answers.
  Task<std::optional<CacheError>> load_slots(RedisPool& from, const Endpoint& asked);
  Task<Reply> ask(const Endpoint& target, std::span<const std::string_view> args,
                  std::stop_token stop);

  const RedisUrl credentials_;
  const std::uint32_t connections_;
  const std::chrono::seconds timeout_;
  std::atomic<bool> reloading_{false};
  mutable std::shared_mutex mutex_;  // guards the nodes and the map, never across a wait
  std::vector<Node> nodes_;
  std::array<std::int32_t, kClusterSlots> owners_{};
};

}  // namespace korvo::redis::detail
