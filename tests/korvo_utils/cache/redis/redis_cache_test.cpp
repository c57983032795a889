#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/cache/redis/key_slot.hpp>
#include <korvo/cache/redis/redis_cache.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "redis/redis_server.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::RedisCluster;
using testing::RedisClusterOptions;
using testing::RedisServer;
using testing::RedisServerOptions;

std::unique_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::build(2);
  if (!runtime) throw std::runtime_error("no runtime: " + runtime.error().message());
  return std::move(*runtime);
}

std::expected<RedisCache, CacheError> create(Runtime& runtime, std::string url,
                                             std::uint32_t connections = 1,
                                             std::uint32_t timeout_seconds = 10) {
  return runtime.block_on(RedisCache::create(connections, timeout_seconds, std::move(url)));
}

RedisCache create_or_throw(Runtime& runtime, std::string url) {
  auto cache = create(runtime, std::move(url));
  if (!cache) throw std::runtime_error(cache.error().message);
  return std::move(*cache);
}

PeerHandle peer_named(const std::string& name) {
  PeerFields fields;
  fields.name = ByteString(name);
  fields.bytes_sent = 42;
  return std::make_shared<CachedPeer>(
      std::make_shared<Bytes32>(), std::make_shared<Instant>(Instant::now()),
      std::make_shared<GuardedInstant>(Instant::now()), std::move(fields));
}

std::string name_of(const PeerHandle& peer) {
  return std::string(peer->fields().name.view());
}

// The cache's behaviour, on a real server: absence, insert, replace, remove, and nothing left.
TEST(RedisCache, StoresReplacesAndRemovesRecordsOnTheServer) {
  RedisServer server;
  auto runtime = make_runtime();
  const RedisCache cache = create_or_throw(*runtime, server.url());
  auto scenario = [&]() -> Task<void> {
    const PeerHandle missing = co_await cache.get("mock_1");
    EXPECT_EQ(missing, nullptr);
    EXPECT_TRUE(co_await cache.insert("mock_1", peer_named("first")));
    const PeerHandle first = co_await cache.get("mock_1");
    EXPECT_EQ(name_of(first), "first");
    EXPECT_EQ(first->fields().bytes_sent, 42);
    co_await cache.insert("mock_1", peer_named("second"));
    const PeerHandle second = co_await cache.get("mock_1");
    EXPECT_EQ(name_of(second), "second");
    // Different bytes are different keys.
    const PeerHandle other_case = co_await cache.get("MOCK_1");
    EXPECT_EQ(other_case, nullptr);
    const PeerHandle removed = co_await cache.remove("mock_1");
    EXPECT_EQ(name_of(removed), "second");
    const PeerHandle again = co_await cache.remove("mock_1");
    EXPECT_EQ(again, nullptr);
  };
  runtime->block_on(scenario());
  EXPECT_EQ(server.query({"DBSIZE"}), ":0");
}

TEST(RedisCache, CreateSaysWhyItCannot) {
  RedisServerOptions with_password;
  with_password.password = "right";
  RedisServer guarded(with_password);
  auto runtime = make_runtime();
  struct Row {
    std::string url;
    std::uint32_t connections;
    std::uint32_t timeout_seconds;
    std::string says;
  };
  const std::uint16_t closed_port = [] {
    RedisServer gone;
    return gone.port();
  }();
  const std::vector<Row> rows = {
      {"", 1, 10, "no Redis URL"},
      {"rediss://127.0.0.1:1", 1, 10, "TLS"},
      {"redis://127.0.0.1:notaport", 1, 10, "port"},
      {"redis://127.0.0.1:" + std::to_string(closed_port), 1, 10, "refused"},
      {"redis://:wrong@127.0.0.1:" + std::to_string(guarded.port()), 1, 10, "credentials"},
      {guarded.url(), 1, 10, "Authentication required"},
      {"redis://127.0.0.1:" + std::to_string(guarded.port()), 0, 10, "at least one connection"},
      {"redis://127.0.0.1:" + std::to_string(guarded.port()), 1, 0, "at least one second"},
  };
  for (const Row& row : rows) {
    const auto start = std::chrono::steady_clock::now();
    auto cache = create(*runtime, row.url, row.connections, row.timeout_seconds);
    ASSERT_FALSE(cache.has_value()) << row.url;
    EXPECT_NE(cache.error().message.find(row.says), std::string::npos)
        << row.url << ": " << cache.error().message;
    EXPECT_EQ(cache.error().message.find("wrong"), std::string::npos) << "the password shows";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << row.url;
  }
  auto good = create(*runtime, "redis://:right@127.0.0.1:" + std::to_string(guarded.port()) + "/3");
  EXPECT_TRUE(good.has_value()) << good.error().message;
}

// A value that is not a record, or a key of another kind, fails that operation alone.
TEST(RedisCache, AValueThatIsNotARecordFailsTheOperation) {
  RedisServer server;
  server.query({"SET", "junk", "not a record"});
  server.query({"RPUSH", "list", "x"});
  auto runtime = make_runtime();
  const RedisCache cache = create_or_throw(*runtime, server.url());
  auto scenario = [&]() -> Task<void> {
    for (const char* key : {"junk", "list"}) {
      try {
        const PeerHandle peer = co_await cache.get(key);
        ADD_FAILURE() << key << " gave a record";
      } catch (const CacheFailure& failure) {
        EXPECT_NE(std::string(failure.what()).find(key), std::string::npos) << failure.what();
      }
    }
    co_await cache.insert("fine", peer_named("fine"));
    const PeerHandle fine = co_await cache.get("fine");
    EXPECT_EQ(name_of(fine), "fine");
  };
  runtime->block_on(scenario());
}

Task<void> store_and_check(RedisCache cache, std::string id) {
  co_await cache.insert(id, peer_named(id));
  const PeerHandle found = co_await cache.get(id);
  if (!found || name_of(found) != id) throw std::runtime_error("wrong record under " + id);
}

Task<std::vector<Outcome>> store_all(RedisCache cache, std::size_t count) {
  std::vector<JoinHandle<>> handles;
  for (std::size_t i = 0; i < count; ++i) {
    handles.push_back(spawn(store_and_check(cache, "mock_" + std::to_string(i))));
  }
  co_return co_await join_all(std::move(handles));
}

std::size_t count_failed(const std::vector<Outcome>& outcomes) {
  std::size_t failed = 0;
  for (const Outcome& outcome : outcomes) failed += outcome ? 0U : 1U;
  return failed;
}

// Keys go to their slots' nodes, every node gets some, and each comes back whole.
TEST(RedisCache, ACacheOnAClusterSpreadsKeysOverEveryNode) {
  RedisCluster cluster;
  auto runtime = make_runtime();
  const RedisCache cache = create_or_throw(*runtime, cluster.url());
  EXPECT_EQ(count_failed(runtime->block_on(store_all(cache, 300))), 0u);
  std::size_t total = 0;
  for (std::size_t node = 0; node < 3; ++node) {
    // An integer reply's first line: ":<count>".
    const std::size_t keys = std::stoul(cluster.node(node).query({"DBSIZE"}).substr(1));
    EXPECT_GT(keys, 0u) << "node " << node;
    total += keys;
  }
  EXPECT_EQ(total, 300u);
}

// The node that holds `key` (stored before).
std::size_t node_holding(RedisCluster& cluster, const std::string& key) {
  const std::string slot = std::to_string(redis::key_slot(key));
  std::size_t node = 0;
  while (cluster.node(node).query({"CLUSTER", "COUNTKEYSINSLOT", slot}) == ":0") ++node;
  return node;
}

// Moves the slot of `key` from the node that serves it to node `to` (by default the next master)
// by hand, as an operator's resharding would. With `finish` false it stops half-way: the key has
// moved, the slot has not, so the old node answers ASK.
void move_slot_of(RedisCluster& cluster, const std::string& key, bool finish,
                  std::optional<std::size_t> target = std::nullopt) {
  const std::string slot = std::to_string(redis::key_slot(key));
  const std::size_t from = node_holding(cluster, key);
  const std::size_t to = target.value_or((from + 1) % 3);
  const std::string from_id = cluster.node(from).query({"CLUSTER", "MYID"});
  const std::string to_id = cluster.node(to).query({"CLUSTER", "MYID"});
  const auto ok = [](const std::string& reply) {
    if (reply != "+OK") throw std::runtime_error("moving a slot by hand: " + reply);
  };
  ok(cluster.node(to).query({"CLUSTER", "SETSLOT", slot, "IMPORTING", from_id}));
  ok(cluster.node(from).query({"CLUSTER", "SETSLOT", slot, "MIGRATING", to_id}));
  ok(cluster.node(from).query(
      {"MIGRATE", "127.0.0.1", std::to_string(cluster.ports()[to]), key, "0", "5000"}));
  if (!finish) return;
  for (std::size_t node = 0; node < cluster.size(); ++node) {
    ok(cluster.node(node).query({"CLUSTER", "SETSLOT", slot, "NODE", to_id}));
  }
}

TEST(RedisCache, FollowsMovedAndAskAfterASlotMovesByHand) {
  RedisCluster cluster;
  auto runtime = make_runtime();
  const RedisCache cache = create_or_throw(*runtime, cluster.url());
  auto stored = [&](std::string id) -> Task<std::string> {
    co_await cache.insert(id, peer_named(id));
    co_return id;
  };
  runtime->block_on(stored("moved_key"));
  runtime->block_on(stored("asked_key"));

  move_slot_of(cluster, "moved_key", true);
  move_slot_of(cluster, "asked_key", false);
  auto read = [&](std::string id) -> Task<std::string> {
    const PeerHandle peer = co_await cache.get(id);
    co_return peer ? name_of(peer) : "none";
  };
  // The cache still maps both slots to their old nodes: MOVED, then ASK.
  EXPECT_EQ(runtime->block_on(read("moved_key")), "moved_key");
  EXPECT_EQ(runtime->block_on(read("asked_key")), "asked_key");
  // After the MOVED the map was reloaded: the next read goes straight to the new node.
  EXPECT_EQ(runtime->block_on(read("moved_key")), "moved_key");
}

// Connections a server has accepted, its own query's included.
std::size_t connections_to(RedisServer& server) {
  const std::string stats = server.query({"INFO", "stats"});
  const std::string field = "total_connections_received:";
  return std::stoul(stats.substr(stats.find(field) + field.size()));
}

Task<std::string> name_under(RedisCache cache, std::string id) {
  const PeerHandle peer = co_await cache.get(id);
  co_return peer ? name_of(peer) : "none";
}

Task<std::size_t> read_many(RedisCache cache, std::string id, std::size_t count) {
  std::vector<JoinHandle<std::string>> handles;
  for (std::size_t i = 0; i < count; ++i) handles.push_back(spawn(name_under(cache, id)));
  std::size_t right = 0;
  for (const auto& outcome : co_await join_all(std::move(handles))) {
    right += outcome && *outcome == id ? 1U : 0U;
  }
  co_return right;
}

// Many tasks meet a redirection to a node at once: a MOVED to a node the cache has never heard of,
// or an ASK to one whose slot is being imported. Each node's connections are made once, shared by
// all, and the ASKING goes with each command over them.
TEST(RedisCache, RedirectionsToANodeShareItsConnections) {
  constexpr std::uint32_t kConnections = 2;
  constexpr std::size_t kReaders = 500;
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "MOVED to a new node" : "ASK");
    RedisCluster cluster;
    auto runtime = make_runtime();
    auto cache = create(*runtime, cluster.url(), kConnections);
    ASSERT_TRUE(cache.has_value()) << cache.error().message;
    const std::string id = "crowded_key";
    runtime->block_on(store_and_check(*cache, id));
    const std::size_t target = moved ? cluster.add_master() : (node_holding(cluster, id) + 1) % 3;
    move_slot_of(cluster, id, moved, target);
    const std::size_t before = connections_to(cluster.node(target));
    EXPECT_EQ(runtime->block_on(read_many(*cache, id, kReaders)), kReaders);
    // The cache's own, and this query's.
    EXPECT_LE(connections_to(cluster.node(target)) - before, kConnections + 1);
  }
}

// With coverage not required, a cluster with a master down serves the other masters' slots: so does
// the cache, made with the dead master as its first seed.
TEST(RedisCache, StartsAndServesWithAMasterDown) {
  RedisClusterOptions options;
  options.require_full_coverage = false;
  RedisCluster cluster(options);
  cluster.node(0).kill();
  auto runtime = make_runtime();
  auto cache = create(*runtime, cluster.url(), 1, 1);
  ASSERT_TRUE(cache.has_value()) << cache.error().message;
  const std::vector<Outcome> outcomes = runtime->block_on(store_all(*cache, 60));
  std::size_t failed = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::string id = "mock_" + std::to_string(i);
    // redis-cli gives the first of three masters slots 0 to 5460.
    EXPECT_EQ(outcomes[i].has_value(), redis::key_slot(id) > 5460) << id;
    failed += outcomes[i] ? 0U : 1U;
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, outcomes.size() / 2);
}

// A task's SET and GET of a key of its own, again and again until `stop`: counts the operations
// that failed, and keeps the first failure's message.
struct LoadCount {
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  std::mutex mutex;
  std::string first_failure;
};

Task<void> set_and_get_until(RedisCache cache, std::string id, const std::atomic<bool>* stop,
                             LoadCount* count) {
  while (!stop->load()) {
    try {
      co_await cache.insert(id, peer_named(id));
      co_await cache.get(id);
      count->done.fetch_add(2);
    } catch (const CacheFailure& failure) {
      if (count->failed.fetch_add(1) == 0) {
        const std::lock_guard lock(count->mutex);
        count->first_failure = failure.what();
      }
    }
  }
}

// A master killed under load, as a crash would: its connections refused, until the cluster has
// promoted its replica and the cache has followed. Each operation is retried within its timeout,
// so none fails, and they go on after the promotion.
TEST(RedisCache, FollowsTheFailoverOfAMasterKilledUnderLoad) {
  RedisClusterOptions options;
  options.replicas_per_master = 1;
  options.node_timeout = 500ms;
  RedisCluster cluster(options);
  const std::size_t replica = cluster.replica_of(0);
  auto runtime = make_runtime();
  auto cache = create(*runtime, cluster.url(), 1, 20);
  ASSERT_TRUE(cache.has_value()) << cache.error().message;
  std::atomic<bool> stop{false};
  LoadCount count;
  std::vector<JoinHandle<>> handles;
  for (std::size_t i = 0; i < 200; ++i) {
    handles.push_back(
        runtime->spawn(set_and_get_until(*cache, "mock_" + std::to_string(i), &stop, &count)));
  }
  ASSERT_TRUE(testing::wait_until([&] { return count.done.load() > 2000; }));
  cluster.node(0).kill();
  const bool promoted = cluster.wait_until_ok(replica, 20s);
  const std::size_t at_promotion = count.done.load();
  EXPECT_TRUE(testing::wait_until([&] { return count.done.load() > at_promotion + 2000; }))
      << "no operations after the promotion";
  stop = true;
  runtime->block_on(join_all(std::move(handles)));
  ASSERT_TRUE(promoted) << "the replica was not promoted";
  EXPECT_EQ(count.failed.load(), 0u) << count.first_failure;
  EXPECT_EQ(count_failed(runtime->block_on(store_all(*cache, 300))), 0u);
}

}  // namespace
}  // namespace korvo
