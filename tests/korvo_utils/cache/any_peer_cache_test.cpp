#include <korvo/cache/any_peer_cache.hpp>
// The cache chosen by URL, and its operations through the erased handle, on the hash map and on a
// Redis server started for the test.

#include <gtest/gtest.h>

#include <chrono>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "redis/redis_server.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

std::unique_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::build(2);
  if (!runtime) throw std::runtime_error("no runtime: " + runtime.error().message());
  return std::move(*runtime);
}

std::expected<AnyPeerCache, CacheError> open(Runtime& runtime, std::string url) {
  return runtime.block_on(open_peer_cache(std::move(url), 1, 10));
}

AnyPeerCache open_or_throw(Runtime& runtime, std::string url) {
  auto cache = open(runtime, std::move(url));
  if (!cache) throw std::runtime_error(cache.error().message);
  return std::move(*cache);
}

PeerHandle peer_named(const std::string& name) {
  PeerFields fields;
  fields.name = ByteString(name);
  return std::make_shared<CachedPeer>(
      std::make_shared<Bytes32>(), std::make_shared<Instant>(Instant::now()),
      std::make_shared<GuardedInstant>(Instant::now()), std::move(fields));
}

std::string name_of(const PeerHandle& peer) {
  return peer ? std::string(peer->fields().name.view()) : "(none)";
}

TEST(PeerCacheKind, ChoosesByTheSchemeInAnyCaseAndSaysWhatItDoesNotKnow) {
  struct Row {
    const char* url;
    std::optional<PeerCacheKind> kind;
    const char* error = "";
  };
  constexpr auto kHashMap = PeerCacheKind::kHashMap;
  constexpr auto kRedis = PeerCacheKind::kRedis;
  const char* const no_scheme =
      "the cache URL is neither hashmap nor a URL with a scheme (redis://, unix://, "
      "redis+cluster://)";
  const std::vector<Row> rows = {
      {"", kHashMap},
      {"hashmap", kHashMap},
      {"redis://user:secret@127.0.0.1:6379/0", kRedis},
      {"REDIS://127.0.0.1", kRedis},
      {"unix:///run/redis.sock", kRedis},
      {"Unix:///run/redis.sock", kRedis},
      {"redis+cluster://127.0.0.1:7000,127.0.0.1:7001", kRedis},
      {"REDIS+CLUSTER://127.0.0.1:7000", kRedis},
      // The Redis cache refuses these itself, saying why.
      {"rediss://127.0.0.1", kRedis},
      {"RediSS+Cluster://127.0.0.1:7000", kRedis},
      {"memcached://127.0.0.1:11211", std::nullopt,
       "unknown cache URL scheme 'memcached' (known: redis, unix, redis+cluster)"},
      {"HashMap", std::nullopt, no_scheme},
      {"redis:127.0.0.1", std::nullopt, no_scheme},
      {"://127.0.0.1", std::nullopt, no_scheme},
      // The scheme left out: what stands before "://" is a password, never repeated.
      {"user:secret://127.0.0.1", std::nullopt, no_scheme},
  };
  for (const Row& row : rows) {
    const auto kind = peer_cache_kind(row.url);
    if (row.kind) {
      ASSERT_TRUE(kind.has_value()) << row.url << ": " << kind.error().message;
      EXPECT_EQ(*kind, *row.kind) << row.url;
    } else {
      ASSERT_FALSE(kind.has_value()) << row.url;
      EXPECT_EQ(kind.error().message, row.error) << row.url;
    }
  }
}

// Opening gives the chosen cache's own refusal, and no message repeats the password.
TEST(OpenPeerCache, SaysWhyItCannotOpenAndNeverShowsThePassword) {
  const std::string dead_port = [] {
    RedisServer gone;
    return std::to_string(gone.port());
  }();
  struct Row {
    std::string url;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"rediss://:hunter2@127.0.0.1:1", "Invalid Redis URL: TLS (rediss://) is not supported"},
      {"rediss+cluster://:hunter2@127.0.0.1:1",
       "Invalid Redis URL: TLS (rediss+cluster://) is not supported"},
      {"REDISS://:hunter2@127.0.0.1:1", "TLS (REDISS://) is not supported"},
      {"redis://:hunter2@127.0.0.1:" + dead_port, "refused"},
      {"redis://:hunter2@127.0.0.1:99999", "port"},
      {"memcached://:hunter2@127.0.0.1", "unknown cache URL scheme 'memcached'"},
      {"user:hunter2://127.0.0.1", "neither hashmap nor a URL with a scheme"},
  };
  auto runtime = make_runtime();
  for (const Row& row : rows) {
    const auto cache = open(*runtime, row.url);
    ASSERT_FALSE(cache.has_value()) << row.url;
    EXPECT_NE(cache.error().message.find(row.says), std::string::npos)
        << row.url << ": " << cache.error().message;
    EXPECT_EQ(cache.error().message.find("hunter2"), std::string::npos) << cache.error().message;
  }
}

// Stores, replaces and removes one record, each step through another handle derived from
// `cache`: a copy, a move of it, and a handle of another instance assigned from it.
Task<void> store_replace_remove(AnyPeerCache cache, AnyPeerCache other) {
  AnyPeerCache copy = cache;
  const bool stored = co_await copy.insert("mock_1", peer_named("first"));
  EXPECT_TRUE(stored);
  const PeerHandle first = co_await cache.get("mock_1");
  EXPECT_EQ(name_of(first), "first");
  const PeerHandle elsewhere = co_await other.get("mock_1");
  EXPECT_EQ(elsewhere, nullptr) << "another instance shares nothing";

  const AnyPeerCache moved = std::move(copy);
  co_await moved.insert("mock_1", peer_named("second"));
  other = moved;
  const PeerHandle removed = co_await other.remove("mock_1");
  EXPECT_EQ(name_of(removed), "second");
  const PeerHandle gone = co_await cache.get("mock_1");
  EXPECT_EQ(gone, nullptr);
}

TEST(AnyPeerCache, OperationsThroughCopiesReachOneHashMap) {
  auto runtime = make_runtime();
  for (const char* url : {"", "hashmap"}) {
    const AnyPeerCache cache = open_or_throw(*runtime, url);
    EXPECT_EQ(cache.kind(), PeerCacheKind::kHashMap) << url;
    runtime->block_on(store_replace_remove(cache, open_or_throw(*runtime, "hashmap")));
  }
  // The hash map's records are shared, not copied, and go with the last handle of the instance.
  std::weak_ptr<CachedPeer> stored;
  {
    const PeerHandle peer = CachedPeer::create();
    stored = peer;
    std::optional<AnyPeerCache> cache = open_or_throw(*runtime, "");
    const AnyPeerCache copy = *cache;
    runtime->block_on(copy.insert("mock_1", peer));
    cache.reset();
    EXPECT_EQ(runtime->block_on(copy.get("mock_1")), peer);
  }
  EXPECT_TRUE(stored.expired());
}

TEST(AnyPeerCache, OperationsThroughCopiesReachOneRedisServer) {
  RedisServer server;
  auto runtime = make_runtime();
  // Upper case, as the Redis cache's URL takes it.
  const AnyPeerCache cache =
      open_or_throw(*runtime, "REDIS://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(cache.kind(), PeerCacheKind::kRedis);
  // The last step assigns a Redis handle over a hash map one.
  runtime->block_on(store_replace_remove(cache, open_or_throw(*runtime, "hashmap")));
  EXPECT_EQ(server.query({"DBSIZE"}), ":0");
  runtime->block_on(cache.insert("mock_2", peer_named("kept")));
  EXPECT_EQ(server.query({"DBSIZE"}), ":1");
}

// The stop token and the failures of the wrapped cache come through the handle unchanged.
TEST(AnyPeerCache, StopsAndFailuresComeThroughFromTheWrappedCache) {
  auto runtime = make_runtime();
  const AnyPeerCache hash_map = open_or_throw(*runtime, "hashmap");
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(runtime->block_on(hash_map.get("mock_1", stopped.get_token())), OperationCancelled);
  EXPECT_THROW(runtime->block_on(hash_map.insert("mock_1", peer_named("x"), stopped.get_token())),
               OperationCancelled);
  EXPECT_THROW(runtime->block_on(hash_map.remove("mock_1", stopped.get_token())),
               OperationCancelled);
  const PeerHandle unchanged = runtime->block_on(hash_map.get("mock_1"));
  EXPECT_EQ(unchanged, nullptr);

  RedisServer server;
  const AnyPeerCache redis = open_or_throw(*runtime, server.url());
  // A deadline far inside the cache's own timeout of 10 s stops the wait for a reply.
  server.pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(
      runtime->block_on(with_timeout(
          100ms, [&](std::stop_token stop) { return redis.get("mock_1", std::move(stop)); })),
      TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  server.resume();
  server.kill();
  EXPECT_THROW(runtime->block_on(redis.get("mock_1")), CacheFailure);
}

}  // namespace
}  // namespace korvo
