#pragma once
// The peer cache on a Redis server or a Redis Cluster, for peers shared by several processes or
// machines.
//
// - `create(connections, timeout_seconds, url)` connects, authenticates and selects the database
//   before it completes. `url` is `redis://[user[:password]@]host[:port][/db]`,
//   `unix:///path/to/socket[?db=N]` or `redis+cluster://host:port[,host:port...]` (seed nodes; the
//   slot map is loaded from the first that answers). `connections` is the number of connections to
//   each server (at least 1); `timeout_seconds` the time each operation may take (at least 1),
//   and also the bound on connecting. A malformed URL, an unknown scheme, a refused connection or
//   refused credentials: a `CacheError` saying which, never a hang.
// - Each peer is one key, its id (the exact bytes), holding the record's versioned encoding
//   (peer_codec.hpp): `insert` is SET, `get` is GET, `remove` is GETDEL. `get` and `remove` rebuild
//   the record with the same four allocations as a new one (plus one per non-empty byte string);
//   its instants travel as wall-clock times (see peer_codec.hpp for the error bound).
// - Commands of all tasks are pipelined over the connections (detail/redis_connection.hpp): no
//   connection per task and no round trip per operation while many are in flight.
// - Failures throw `CacheFailure` from the `co_await`: no reply within the timeout, a server that
//   is gone (the next operation connects again, backing off while attempts fail), an error reply,
//   a reply of the wrong kind or one that breaks the protocol or its bounds (reply_reader.hpp), a
//   value that is not a peer record. `insert` returns true once the server stored the record.
// - Cancellation: each operation takes a trailing `std::stop_token`. A stop requested before the
//   reply came throws `OperationCancelled` on the task's own executor; the command may or may not
//   have taken effect on the server, and a reply that comes later is read and dropped. Abandoning
//   a waiting operation follows the rule of `AsyncRwLock`: sound only where nothing else can
//   resume it meanwhile, not on the worker pool.
// - In a cluster each key goes to its hash slot's node (hash tags honoured); a `MOVED` reply
//   reloads the slot map and sends the command again to the named node, an `ASK` reply sends it
//   there once, after `ASKING`. At most five redirections per operation. A node that cannot be
//   reached, `CLUSTERDOWN` or `TRYAGAIN` reload the map and retry within the timeout, so a
//   failover is followed (detail/cluster_router.hpp). `create` needs one seed to give the map;
//   the other nodes are connected on their first command.
// - Copies of the handle share the connections, which go with the last copy.

#include <cstdint>
#include <expected>
#include <korvo/cache/detail/striped_ref.hpp>
#include <korvo/cache/peer_cache.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvo {

class RedisCache {
 public:
  static Task<std::expected<RedisCache, CacheError>> create(std::uint32_t connections,
                                                            std::uint32_t timeout_seconds,
                                                            std::optional<std::string> url);

  // Copies share the connections. Their count is spread over cache lines (see
  // `detail::StripedRef`), as the hash map cache's is: every task gets a copy from the thread that
  // spawns it and releases it on a worker. Defined where the state is.
  RedisCache(const RedisCache& other) noexcept;
  RedisCache(RedisCache&& other) noexcept;
  RedisCache& operator=(const RedisCache& other) noexcept;
  RedisCache& operator=(RedisCache&& other) noexcept;
  ~RedisCache();

  Task<PeerHandle> get(std::string_view id, std::stop_token stop = {}) const;
  Task<bool> insert(std::string id, const PeerHandle& peer, std::stop_token stop = {}) const;
  Task<PeerHandle> remove(std::string_view id, std::stop_token stop = {}) const;

 private:
  struct State;
  explicit RedisCache(detail::StripedRef<State> state) noexcept;

  // Sends one command about `key` to the server that holds it (redis_cache.cpp).
  class Sending;

  detail::StripedRef<State> state_;
};

static_assert(PeerCache<RedisCache>);

}  // namespace korvo
