// The connection against a scripted server (fake_redis_server.hpp): replies no real server sends,
// and a server that is gone but still accepts.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/redis/detail/redis_pool.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis/fake_redis_server.hpp"

namespace korvo::redis::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeRedisServer;
constexpr std::size_t kNotFound = std::string::npos;

RedisUrl url_of(const FakeRedisServer& server) {
  RedisUrl url;
  Endpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = server.port();
  url.endpoints.push_back(std::move(endpoint));
  return url;
}

std::unique_ptr<Runtime> make_runtime() {
  auto runtime = Runtime::build(4);
  if (!runtime) throw std::runtime_error("no runtime: " + runtime.error().message());
  return std::move(*runtime);
}

std::shared_ptr<RedisPool> connect_or_throw(Runtime& runtime, const RedisUrl& url,
                                            std::chrono::seconds timeout) {
  auto pool = runtime.block_on(RedisPool::connect(url, 1, timeout));
  if (!pool) throw std::runtime_error(pool.error().message);
  return std::move(*pool);
}

// What GET of `key` came to: its text, "nil", or "failed: " and the error.
Task<std::string> get(std::shared_ptr<RedisPool> pool, std::string key) {
  const std::array<std::string_view, 2> args{"GET", key};
  try {
    const Reply reply = co_await pool->execute(args);
    if (reply.kind == Reply::Kind::kNil) co_return "nil";
    co_return reply.text;
  } catch (const CacheFailure& failure) {
    co_return std::string("failed: ") + failure.what();
  }
}

// The 12 bytes that claim twenty million elements fail the request with the bound's name, at once,
// not at the deadline after gigabytes allocated for elements that never come.
TEST(RedisHostileServerTest, AReplyClaimingTooMuchFailsTheConnectionAtOnce) {
  FakeRedisServer server([](std::size_t /*connection*/, const std::vector<std::string>& command) {
    return command[0] == "GET" ? "*20000000\r\n" : "+OK\r\n";
  });
  auto runtime = make_runtime();
  const RedisUrl url = url_of(server);
  const auto pool = connect_or_throw(*runtime, url, 5s);
  const auto started = Clock::now();
  const std::string got = runtime->block_on(get(pool, "k"));
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_NE(got.find("unreadable reply"), kNotFound) << got;
  EXPECT_NE(got.find("20000000 elements"), kNotFound) << got;
}

// Bytes of a reply that nobody asked for, which the next request's reply would complete: the
// connection fails, and the next request gets its own reply over a new one, never a nil or
// another reply's remains. Later connections answer as a server does.
TEST(RedisHostileServerTest, AReplyBegunUnaskedNeverReachesTheNextRequest) {
  struct Row {
    const char* name;
    std::string after_select;  // on the first connection
    std::string after_first_get;
  };
  const std::vector<Row> rows = {
      {"after the handshake", "+OK\r\n*2\r\n:1\r\n", "$1\r\nb\r\n"},
      {"after a reply", "+OK\r\n", "$1\r\na\r\n*2\r\n:1\r\n"},
  };
  for (const Row& row : rows) {
    std::atomic<int> gets_on_first{0};
    FakeRedisServer server([&](std::size_t connection, const std::vector<std::string>& command) {
      if (command[0] == "SELECT") return connection == 0 ? row.after_select : "+OK\r\n";
      if (connection == 0 && gets_on_first++ == 0) return row.after_first_get;
      return std::string("$1\r\nb\r\n");
    });
    auto runtime = make_runtime();
    const RedisUrl url = url_of(server);
    const auto pool = connect_or_throw(*runtime, url, 5s);
    // A request submitted before the connection failed fails with it.
    const std::string first = runtime->block_on(get(pool, "k"));
    EXPECT_TRUE(first == "a" || first == "b" || first.find("no request asked for") != kNotFound)
        << row.name << ": " << first;
    EXPECT_EQ(runtime->block_on(get(pool, "k")), "b") << row.name;
    EXPECT_LE(server.connections(), 2u) << row.name;
  }
}

// The same bytes right after the handshake of a new connection, with a request already waiting
// for it: a request written once the handshake is answered comes after those bytes were received,
// so they cannot be its reply. The first connection hangs up on the first request, so the second
// request is the one the new connection is made for.
TEST(RedisHostileServerTest, AReplyBegunUnaskedNeverReachesARequestThatWaitedForTheConnection) {
  FakeRedisServer server([](std::size_t connection, const std::vector<std::string>& command) {
    if (command[0] == "SELECT") {
      return std::optional<std::string>(connection == 1 ? "+OK\r\n*2\r\n:1\r\n" : "+OK\r\n");
    }
    if (connection == 0) return std::optional<std::string>();
    return std::optional<std::string>("$1\r\nb\r\n");
  });
  auto runtime = make_runtime();
  const RedisUrl url = url_of(server);
  const auto pool = connect_or_throw(*runtime, url, 5s);
  const std::string lost = runtime->block_on(get(pool, "k"));
  ASSERT_TRUE(lost.starts_with("failed: ")) << lost;
  const std::string waited = runtime->block_on(get(pool, "k"));
  EXPECT_TRUE(waited == "b" || waited.find("no request asked for") != kNotFound) << waited;
  EXPECT_EQ(runtime->block_on(get(pool, "k")), "b");
}

// A task that asks again and again, a millisecond apart, until `until`; counts its failures and
// keeps the last message.
Task<void> keep_asking(std::shared_ptr<RedisPool> pool, Clock::time_point until,
                       std::atomic<std::size_t>* failed, std::string* last) {
  while (Clock::now() < until) {
    const std::string got = co_await get(pool, "k");
    if (got.starts_with("failed: ")) {
      failed->fetch_add(1);
      *last = got;
    }
    co_await sleep_for(1ms);
  }
}

Task<std::vector<Outcome>> ask_from_many(std::shared_ptr<RedisPool> pool, std::size_t tasks,
                                         Clock::time_point until, std::atomic<std::size_t>* failed,
                                         std::vector<std::string>* last) {
  std::vector<JoinHandle<>> handles;
  for (std::size_t index = 0; index < tasks; ++index) {
    handles.push_back(spawn(keep_asking(pool, until, failed, &(*last)[index])));
  }
  co_return co_await join_all(std::move(handles));
}

// A server that accepts and hangs up at once, as a port in the way of a restart can: 200 tasks
// asking for a second get a handful of connection attempts, not one per batch, and fail meanwhile
// with the reason the last attempt failed; once the server answers again, so does the connection.
TEST(RedisHostileServerTest, ReconnectingBacksOffWhileTheServerIsGone) {
  std::atomic<bool> gone{false};
  FakeRedisServer server([&](std::size_t /*connection*/, const std::vector<std::string>& command) {
    if (gone) return std::optional<std::string>();
    return std::optional<std::string>(command[0] == "GET" ? "$1\r\nv\r\n" : "+OK\r\n");
  });
  auto runtime = make_runtime();
  const RedisUrl url = url_of(server);
  const auto pool = connect_or_throw(*runtime, url, 2s);
  ASSERT_EQ(runtime->block_on(get(pool, "k")), "v");
  gone = true;
  const std::size_t before = server.connections();
  std::atomic<std::size_t> failed{0};
  std::vector<std::string> last(200);
  runtime->block_on(ask_from_many(pool, last.size(), Clock::now() + 1s, &failed, &last));
  const std::size_t attempts = server.connections() - before;
  EXPECT_GT(failed.load(), last.size());
  EXPECT_GE(attempts, 3u);
  EXPECT_LE(attempts, 20u);
  for (const std::string& message : last) {
    EXPECT_NE(message.find("Redis at 127.0.0.1:" + std::to_string(server.port())), kNotFound)
        << message;
  }
  gone = false;
  const auto limit = Clock::now() + 5s;
  std::string got;
  while ((got = runtime->block_on(get(pool, "k"))) != "v" && Clock::now() < limit) {
    runtime->block_on(sleep_for(10ms));
  }
  EXPECT_EQ(got, "v");
}

}  // namespace
}  // namespace korvo::redis::detail
