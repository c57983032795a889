#pragma once
// Which node of a Redis Cluster serves a key, and the sending of a command there.
//
// - `connect` asks the seed nodes in turn for the slot map (CLUSTER SLOTS); it fails only when no
//   seed answers with a map. Every node gets one pool of `connections` connections, shared by all
//   tasks, made when the node is first named (by the map or a redirection) and connected on its
//   first request: a master that is down fails only the commands for its slots.
// - `execute` sends a command about `key` to the master of the key's slot (key_slot.hpp) over that
//   node's pool. On `MOVED slot host:port` the slot is given to that node at once and the map is
//   reloaded, and the command goes again; on `ASK slot host:port` the command goes once to that
//   node, over its pool, right after `ASKING` on the same connection (one pipelined pair). After
//   five redirections the operation fails with `CacheFailure`.
// - A node that cannot be reached (its connection refused, lost or backing off), a `CLUSTERDOWN`
//   or `TRYAGAIN` reply, or a slot no node serves: the map is reloaded from the first node that
//   gives one, and the command goes again every 20 ms until it succeeds or the timeout has passed
//   since the operation began, when it fails with the last such error. So a failover is followed:
//   once the cluster has promoted a replica, the map names it and the commands go there.
// - Reloads are one at a time, at most one per 100 ms, by the task that asks when none runs;
//   the others go on with the map they have.
// - Everything else is the connection's contract (redis_connection.hpp). Node pools live as long as
//   the router, also those of nodes the map no longer names.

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
  using Clock = std::chrono::steady_clock;
  struct Node {
    Endpoint endpoint;
    std::shared_ptr<RedisPool> pool;
  };
  static constexpr int kMaxRedirections = 5;
  static constexpr std::int32_t kNoNode = -1;
  static constexpr std::chrono::milliseconds kReloadInterval{100};
  static constexpr std::chrono::milliseconds kRetryPause{20};

  // The URL of one node, with the cluster's credentials.
  RedisUrl url_of(const Endpoint& endpoint) const;
  std::shared_ptr<RedisPool> pool_of_slot(std::uint16_t slot) const;
  std::shared_ptr<RedisPool> pool_of_node(std::int32_t index) const;
  // The index of the node at `endpoint`, with a pool made for it (unconnected) when it is new.
  std::int32_t node_at(const Endpoint& endpoint);
  // Replaces the slot map with the one `from` (the node at `asked`) answers.
  Task<std::optional<CacheError>> load_slots(RedisPool& from, const Endpoint& asked);
  // Reloads the map from the first node that gives one, unless a reload runs or the last began
  // less than `kReloadInterval` ago.
  Task<void> reload();

  const RedisUrl credentials_;
  const std::uint32_t connections_;
  const std::chrono::seconds timeout_;
  std::atomic<bool> reloading_{false};
  Clock::time_point last_reload_;    // touched by the task that holds `reloading_` only
  mutable std::shared_mutex mutex_;  // guards the nodes and the map, never across a wait
  std::vector<Node> nodes_;
  std::array<std::int32_t, kClusterSlots> owners_{};
};

}  // namespace korvo::redis::detail
