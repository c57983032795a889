#include <array>
#include <coroutine>
#include <korvo/cache/redis/detail/cluster_router.hpp>
#include <korvo/cache/redis/detail/redis_pool.hpp>
#include <korvo/cache/redis/detail/reply.hpp>
#include <korvo/cache/redis/peer_codec.hpp>
#include <korvo/cache/redis/redis_cache.hpp>
#include <korvo/cache/redis/redis_url.hpp>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace korvo {

using redis::detail::ClusterRouter;
using redis::detail::RedisConnection;
using redis::detail::RedisPool;
using redis::detail::Reply;

// One server's connections, or a cluster's router: exactly one of the two.
struct RedisCache::State {
  std::shared_ptr<RedisPool> server;
  std::shared_ptr<ClusterRouter> cluster;
};

namespace {

[[noreturn]] void fail(std::string_view command, std::string_view id, std::string_view what) {
  throw CacheFailure(
      CacheError{std::string(command) + " " + std::string(id) + ": " + std::string(what)});
}

// What GET and GETDEL answer: nothing, or a record's encoding.
PeerHandle peer_from(const Reply& reply, std::string_view command, std::string_view id) {
  if (reply.kind == Reply::Kind::kNil) return nullptr;
  if (reply.kind != Reply::Kind::kString) fail(command, id, "the reply is not a string");
  auto peer = redis::decode_peer(reply.text);
  if (!peer) fail(command, id, peer.error().message);
  return std::move(*peer);
}

}  // namespace

// Straight over the server's connections, or through the cluster's router. An awaiter rather than a
// coroutine, so that an operation on one server costs no frame but its own: with a million of them
// pending, every byte of each is memory first touched in the timed phase.
class RedisCache::Sending {
 public:
  Sending(const State& state, std::string_view key, std::span<const std::string_view> args,
          std::stop_token stop)
      : key_(key), command_(args.front()) {
    if (state.server) {
      direct_.emplace(state.server->next_core(), args, std::move(stop));
    } else {
      routed_.emplace(state.cluster->execute(key, args, std::move(stop)));
    }
  }

  // The constructor engages exactly one of the two, so `routed_` holds a task wherever `direct_`
  // is empty.
  bool await_ready() {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    return direct_ ? direct_->await_ready() : routed_->await_ready();
  }
  bool await_suspend(std::coroutine_handle<> waiter) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    return direct_ ? direct_->await_suspend(waiter) : routed_->await_suspend(waiter);
  }
  Reply await_resume() {
    try {
      // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
      return direct_ ? direct_->await_resume() : routed_->await_resume();
    } catch (const CacheFailure& failure) {
      // Named, so that a report of the first failure of many says which operation it was.
      fail(command_, key_, failure.error().message);
    }
  }

 private:
  std::string_view key_;
  std::string_view command_;
  std::optional<RedisConnection::Execution> direct_;
  std::optional<Task<Reply>> routed_;
};

Task<std::expected<RedisCache, CacheError>> RedisCache::create(std::uint32_t connections,
                                                               std::uint32_t timeout_seconds,
                                                               std::optional<std::string> url) {
  if (!url || url->empty()) co_return std::unexpected(CacheError{"no Redis URL given"});
  auto parsed = redis::parse_redis_url(*url);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  if (connections == 0) {
    co_return std::unexpected(CacheError{"a Redis cache needs at least one connection per server"});
  }
  if (timeout_seconds == 0) {
    co_return std::unexpected(CacheError{"a Redis cache's timeout must be at least one second"});
  }
  const std::chrono::seconds timeout(timeout_seconds);
  auto state = detail::StripedRef<State>::make();
  if (parsed->cluster) {
    auto router = co_await ClusterRouter::connect(*parsed, connections, timeout);
    if (!router) co_return std::unexpected(std::move(router.error()));
    state->cluster = std::move(*router);
  } else {
    auto pool = co_await RedisPool::connect(*parsed, connections, timeout);
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    state->server = std::move(*pool);
  }
  co_return RedisCache(std::move(state));
}

RedisCache::RedisCache(detail::StripedRef<State> state) noexcept : state_(std::move(state)) {
}
RedisCache::RedisCache(const RedisCache& other) noexcept = default;
RedisCache::RedisCache(RedisCache&& other) noexcept = default;
RedisCache& RedisCache::operator=(const RedisCache& other) noexcept = default;
RedisCache& RedisCache::operator=(RedisCache&& other) noexcept = default;
RedisCache::~RedisCache() = default;

Task<PeerHandle> RedisCache::get(std::string_view id, std::stop_token stop) const {
  const std::array<std::string_view, 2> args{"GET", id};
  const Reply reply = co_await Sending(*state_, id, args, std::move(stop));
  co_return peer_from(reply, "GET", id);
}

Task<bool> RedisCache::insert(std::string id, const PeerHandle& peer, std::stop_token stop) const {
  if (!peer) fail("SET", id, "no record to store");
  const std::string record = redis::encode_peer(*peer);
  const std::array<std::string_view, 3> args{"SET", id, record};
  const Reply reply = co_await Sending(*state_, id, args, std::move(stop));
  if (reply.kind != Reply::Kind::kStatus || reply.text != "OK") {
    fail("SET", id, "the server did not answer OK");
  }
  co_return true;
}

Task<PeerHandle> RedisCache::remove(std::string_view id, std::stop_token stop) const {
  const std::array<std::string_view, 2> args{"GETDEL", id};
  const Reply reply = co_await Sending(*state_, id, args, std::move(stop));
  co_return peer_from(reply, "GETDEL", id);
}

}  // namespace korvo
