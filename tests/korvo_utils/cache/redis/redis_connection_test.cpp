#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/redis/detail/redis_pool.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "manual_executor.hpp"
#include "redis/redis_server.hpp"
#include "wait_until.hpp"

namespace korvo::redis::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = Reply::Kind;
using testing::RedisServer;
using testing::RedisServerOptions;

RedisUrl url_of(const RedisServer& server, std::optional<std::string> password = std::nullopt,
                std::uint32_t database = 0, bool unix_socket = false) {
  RedisUrl url;
  Endpoint endpoint;
  if (unix_socket) {
    endpoint.socket_path = server.socket_path();
  } else {
    endpoint.host = "127.0.0.1";
    endpoint.port = server.port();
  }
  url.endpoints.push_back(std::move(endpoint));
  url.password = std::move(password);
  url.database = database;
  return url;
}

std::unique_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto runtime = Runtime::build(workers);
  if (!runtime) throw std::runtime_error("no runtime: " + runtime.error().message());
  return std::move(*runtime);
}

std::shared_ptr<RedisPool> connect_or_throw(Runtime& runtime, const RedisUrl& url,
                                            std::uint32_t connections = 1,
                                            std::chrono::seconds timeout = 10s) {
  auto pool = runtime.block_on(RedisPool::connect(url, connections, timeout));
  if (!pool) throw std::runtime_error(pool.error().message);
  return std::move(*pool);
}

Task<Reply> execute(std::shared_ptr<RedisPool> pool, std::vector<std::string> args,
                    std::stop_token stop = {}) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  co_return co_await pool->execute(views, std::move(stop));
}

// A value of its own for each index, with the bytes a text protocol would trip on.
std::string value_for(std::size_t index) {
  std::string value("\0\r\n$*", 5);
  value += std::to_string(index);
  value.append(200 - value.size() % 200, static_cast<char>('a' + index % 26));
  return value;
}

// SET, GET, GETDEL and GET again of a key of its own; throws on any reply not its own.
Task<void> round_trip(std::shared_ptr<RedisPool> pool, std::size_t index) {
  const std::string key = "key:" + std::to_string(index);
  const std::string value = value_for(index);
  const std::array<std::string_view, 3> set{"SET", key, value};
  const Reply stored = co_await pool->execute(set);
  if (stored.kind != Kind::kStatus || stored.text != "OK") throw std::runtime_error("SET " + key);
  const std::array<std::string_view, 2> get{"GET", key};
  const Reply got = co_await pool->execute(get);
  if (got.kind != Kind::kString || got.text != value) throw std::runtime_error("GET " + key);
  const std::array<std::string_view, 2> take{"GETDEL", key};
  const Reply taken = co_await pool->execute(take);
  if (taken.kind != Kind::kString || taken.text != value) throw std::runtime_error("GETDEL " + key);
  const Reply gone = co_await pool->execute(get);
  if (gone.kind != Kind::kNil) throw std::runtime_error("GET after GETDEL " + key);
}

Task<std::vector<Outcome>> round_trips(std::shared_ptr<RedisPool> pool, std::size_t tasks) {
  std::vector<JoinHandle<>> handles;
  handles.reserve(tasks);
  for (std::size_t index = 0; index < tasks; ++index) {
    handles.push_back(spawn(round_trip(pool, index)));
  }
  co_return co_await join_all(std::move(handles));
}

std::size_t failures(const std::vector<Outcome>& outcomes, std::string* first) {
  std::size_t failed = 0;
  for (const Outcome& outcome : outcomes) {
    if (outcome) continue;
    if (failed++ == 0) {
      try {
        std::rethrow_exception(outcome.error());
      } catch (const std::exception& error) {
        *first = error.what();
      }
    }
  }
  return failed;
}

// Many more tasks than the pipeline lets in flight, on four workers: every task gets its own
// replies back, over TCP and over a Unix socket, through one connection and through several.
TEST(RedisConnectionTest, PipelinesTheRequestsOfManyTasksAndMatchesEachReply) {
  RedisServerOptions with_socket;
  with_socket.unix_socket = true;
  RedisServer server(with_socket);
  struct Row {
    const char* name;
    bool unix_socket;
    std::uint32_t connections;
  };
  for (const Row& row : {Row{"tcp, one connection", false, 1}, Row{"unix socket", true, 1},
                         Row{"tcp, three connections", false, 3}}) {
    auto runtime = make_runtime();
    const RedisUrl url = url_of(server, std::nullopt, 0, row.unix_socket);
    std::shared_ptr<RedisPool> pool = connect_or_throw(*runtime, url, row.connections);
    ASSERT_EQ(pool->size(), row.connections);
    const std::vector<Outcome> outcomes =
        runtime->block_on(round_trips(pool, 3 * RedisConnection::kMaxInFlight));
    std::string first;
    EXPECT_EQ(failures(outcomes, &first), 0u) << row.name << ": " << first;
  }
}

// One request at a time per task, from eight tasks on four workers: on whichever worker's
// submission stack a request lands, it is taken and answered. A stack that the I/O thread did not
// look at would leave its requests waiting for good; the deadline turns that into a failure.
Task<void> pings_one_at_a_time(std::shared_ptr<RedisPool> pool, int count) {
  const std::array<std::string_view, 1> ping{"PING"};
  for (int i = 0; i < count; ++i) {
    const Reply pong = co_await with_timeout(
        5s, [&](std::stop_token stop) { return pool->execute(ping, std::move(stop)); });
    if (pong.kind != Kind::kStatus || pong.text != "PONG") throw std::runtime_error("PING");
  }
}

Task<std::vector<Outcome>> pinging_tasks(std::shared_ptr<RedisPool> pool) {
  std::vector<JoinHandle<>> handles;
  for (int task = 0; task < 8; ++task) handles.push_back(spawn(pings_one_at_a_time(pool, 2000)));
  co_return co_await join_all(std::move(handles));
}

TEST(RedisConnectionTest, TheRequestsOfEveryWorkerAreTaken) {
  RedisServer server;
  auto runtime = make_runtime(4);
  std::shared_ptr<RedisPool> pool = connect_or_throw(*runtime, url_of(server), 1);
  const std::vector<Outcome> outcomes = runtime->block_on(pinging_tasks(pool));
  std::string first;
  EXPECT_EQ(failures(outcomes, &first), 0u) << first;
}

// Its own value back, or OperationCancelled: never another task's reply, whenever the stop lands.
Task<void> read_back_unless_stopped(std::shared_ptr<RedisPool> pool, std::size_t index,
                                    std::stop_token stop, std::atomic<bool>* reading) {
  const std::string key = "key:" + std::to_string(index);
  const std::string value = value_for(index);
  const std::array<std::string_view, 3> set{"SET", key, value};
  co_await pool->execute(set);
  const std::array<std::string_view, 2> get{"GET", key};
  reading->store(true);
  try {
    const Reply got = co_await pool->execute(get, stop);
    if (got.text != value) throw std::runtime_error("GET " + key + " got another reply");
  } catch (const OperationCancelled&) {
  }
}

Task<std::vector<Outcome>> read_backs(std::shared_ptr<RedisPool> pool,
                                      std::vector<std::stop_source>* stops,
                                      std::vector<std::atomic<bool>>* reading) {
  std::vector<JoinHandle<>> handles;
  for (std::size_t index = 0; index < stops->size(); ++index) {
    handles.push_back(spawn(
        read_back_unless_stopped(pool, index, (*stops)[index].get_token(), &(*reading)[index])));
  }
  co_return co_await join_all(std::move(handles));
}

TEST(RedisConnectionTest, StopsRacingWithTheReplies) {
  RedisServer server;
  auto runtime = make_runtime();
  const RedisUrl url = url_of(server);
  auto pool = connect_or_throw(*runtime, url);
  std::vector<std::stop_source> stops(4 * RedisConnection::kMaxInFlight);
  std::vector<std::atomic<bool>> reading(stops.size());
  // Every other read is stopped from another thread once it is about to start, so that the stops
  // land while it is being submitted, queued or written, or after its reply.
  std::thread stopper([&] {
    for (std::size_t index = 0; index < stops.size(); index += 2) {
      if (!testing::wait_until([&] { return reading[index].load(); })) return;
      stops[index].request_stop();
    }
  });
  const std::vector<Outcome> outcomes = runtime->block_on(read_backs(pool, &stops, &reading));
  stopper.join();
  std::string first;
  EXPECT_EQ(failures(outcomes, &first), 0u) << first;
  const Reply after = runtime->block_on(execute(pool, {"GET", "key:1"}));
  EXPECT_EQ(after.text, value_for(1));
}

TEST(RedisConnectionTest, AServerErrorFailsThatRequestAlone) {
  RedisServer server;
  auto runtime = make_runtime();
  const RedisUrl url = url_of(server);
  auto pool = connect_or_throw(*runtime, url);
  runtime->block_on(execute(pool, {"SET", "text", "not a number"}));
  try {
    runtime->block_on(execute(pool, {"INCR", "text"}));
    ADD_FAILURE() << "INCR of a text succeeded";
  } catch (const CacheFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("ERR"), std::string::npos) << failure.what();
  }
  const Reply after = runtime->block_on(execute(pool, {"GET", "text"}));
  EXPECT_EQ(after.text, "not a number");
}

// Each fails with its reason, well before the timeout: a refusal is not waited out.
TEST(RedisConnectionTest, ConnectReportsWhyItCannot) {
  RedisServer open_server;
  RedisServerOptions locked;
  locked.password = "s3cret";
  RedisServer locked_server(locked);
  RedisServer gone_server;
  gone_server.kill();
  struct Row {
    const char* name;
    const RedisServer* server;
    std::optional<std::string> password;
    std::uint32_t database;
    std::vector<std::string> expected;  // any of these in the message
  };
  const std::vector<Row> rows = {
      {"refused", &gone_server, std::nullopt, 0, {"cannot connect", "refused"}},
      {"wrong password", &locked_server, "wrong", 0, {"WRONGPASS", "invalid password"}},
      {"no password", &locked_server, std::nullopt, 0, {"NOAUTH"}},
      {"password where none is set", &open_server, "s3cret", 0, {"refused the credentials"}},
      {"no such database", &open_server, std::nullopt, 99, {"out of range"}},
  };
  auto runtime = make_runtime(2);
  for (const Row& row : rows) {
    const RedisUrl url = url_of(*row.server, row.password, row.database);
    const auto started = Clock::now();
    auto pool = runtime->block_on(RedisPool::connect(url, 1, 30s));
    EXPECT_LT(Clock::now() - started, 20s) << row.name;
    ASSERT_FALSE(pool.has_value()) << row.name;
    const std::string& message = pool.error().message;
    bool named = false;
    for (const std::string& expected : row.expected) {
      named = named || message.find(expected) != std::string::npos;
    }
    EXPECT_TRUE(named) << row.name << ": " << message;
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << row.name << ": " << message;
  }
  // The right password and database get through.
  const RedisUrl good = url_of(locked_server, "s3cret", 3);
  auto pool = connect_or_throw(*runtime, good);
  runtime->block_on(execute(pool, {"SET", "k", "v"}));
  EXPECT_EQ(locked_server.query({"SELECT", "3"}), "+OK");
}

TEST(RedisConnectionTest, ConnectToAServerThatDoesNotAnswerEndsAtTheTimeout) {
  RedisServer server;
  server.pause();
  auto runtime = make_runtime(2);
  const RedisUrl url = url_of(server);
  auto pool = runtime->block_on(RedisPool::connect(url, 1, 1s));
  server.resume();
  ASSERT_FALSE(pool.has_value());
  EXPECT_NE(pool.error().message.find("no answer"), std::string::npos) << pool.error().message;
}

// The reply that comes after the deadline is dropped, not handed to the next request.
TEST(RedisConnectionTest, ARequestPastItsDeadlineFailsAndTheConnectionStaysInStep) {
  RedisServer server;
  auto runtime = make_runtime(2);
  const RedisUrl url = url_of(server);
  auto pool = connect_or_throw(*runtime, url, 1, 1s);
  runtime->block_on(execute(pool, {"SET", "first", "1"}));
  server.pause();
  try {
    runtime->block_on(execute(pool, {"GET", "first"}));
    ADD_FAILURE() << "a paused server answered";
  } catch (const CacheFailure& failure) {
    EXPECT_NE(std::string(failure.what()).find("no reply"), std::string::npos) << failure.what();
  }
  server.resume();
  const Reply stored = runtime->block_on(execute(pool, {"SET", "second", "2"}));
  EXPECT_EQ(stored.kind, Kind::kStatus);
  EXPECT_EQ(runtime->block_on(execute(pool, {"GET", "second"})).text, "2");
}

bool blocked_on_server(const RedisServer& server) {
  return server.query({"INFO", "clients"}).find("blocked_clients:1") != std::string::npos;
}

// A request the server holds (BLPOP on an empty list) is written for sure once the server counts a
// blocked client; the requests behind it wait on the server side.
Task<int> hold_then_expect_failure(std::shared_ptr<RedisPool> pool) {
  std::vector<std::string> held{"BLPOP", "never", "0"};
  try {
    co_await execute(std::move(pool), std::move(held));
  } catch (const CacheFailure&) {
    co_return 1;
  }
  co_return 0;
}

TEST(RedisConnectionTest, AServerThatDiesFailsEveryRequestAndTheNextOneReconnects) {
  RedisServer server;
  auto runtime = make_runtime();
  const RedisUrl url = url_of(server);
  auto pool = connect_or_throw(*runtime, url);
  std::vector<JoinHandle<int>> handles;
  for (int index = 0; index < 100; ++index) {
    handles.push_back(runtime->spawn(hold_then_expect_failure(pool)));
  }
  ASSERT_TRUE(testing::wait_until([&] { return blocked_on_server(server); }));
  server.kill();
  const auto outcomes = runtime->block_on(join_all(std::move(handles)));
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, 1);
  }
  // Down: a request fails (the reconnection is refused) rather than hang.
  EXPECT_THROW(runtime->block_on(execute(pool, {"GET", "k"})), CacheFailure);
  server.restart();
  runtime->block_on(execute(pool, {"SET", "k", "back"}));
  EXPECT_EQ(runtime->block_on(execute(pool, {"GET", "k"})).text, "back");
}

// Requests driven on the test's own executor, so that the test decides when each step runs, over a
// connection whose I/O thread it can hold up.
class RedisStepTest : public ::testing::Test {
 protected:
  RedisStepTest() : runtime_(make_runtime(2)), url_(url_of(server_)) {
    pool_ = connect_or_throw(*runtime_, url_);
    runtime_->block_on(execute(pool_, {"SET", "mine", "my value"}));
  }

  // Keeps the I/O thread busy until `release_io`: what is submitted meanwhile stays queued.
  void hold_io() {
    boost::asio::post(runtime_->io_context(), [held = held_.get_future().share()] { held.wait(); });
  }
  void release_io() { held_.set_value(); }

  void hold_server() { server_.query({"DEL", "held"}); }
  bool server_holds_request() const { return blocked_on_server(server_); }
  void let_server_go() { server_.query({"LPUSH", "held", "x"}); }

  // The connection answers the next request with that request's own reply.
  void expect_in_step() {
    EXPECT_EQ(runtime_->block_on(execute(pool_, {"GET", "mine"})).text, "my value");
  }

  RedisServer server_;
  std::unique_ptr<Runtime> runtime_;
  RedisUrl url_;
  std::shared_ptr<RedisPool> pool_;
  std::promise<void> held_;
  korvo::testing::ManualExecutor executor_;
};

enum class Result { kReply, kCancelled, kFailed };

Task<Result> outcome_of(std::shared_ptr<RedisPool> pool, std::vector<std::string> args,
                        std::stop_token stop) {
  try {
    co_await execute(pool, std::move(args), std::move(stop));
  } catch (const OperationCancelled&) {
    co_return Result::kCancelled;
  } catch (const CacheFailure&) {
    co_return Result::kFailed;
  }
  co_return Result::kReply;
}

TEST_F(RedisStepTest, AStopAlreadyRequestedSendsNothing) {
  std::stop_source stop;
  stop.request_stop();
  korvo::testing::Started<Result> request(
      executor_, outcome_of(pool_, {"SET", "mine", "other"}, stop.get_token()));
  ASSERT_TRUE(request.done());
  EXPECT_EQ(request.result(), Result::kCancelled);
  expect_in_step();
}

TEST_F(RedisStepTest, AStopWhileQueuedWithdrawsTheRequest) {
  hold_io();
  std::stop_source stop;
  korvo::testing::Started<Result> request(
      executor_, outcome_of(pool_, {"SET", "mine", "other"}, stop.get_token()));
  ASSERT_FALSE(request.done());
  stop.request_stop();
  // Posted from here, not resumed inline.
  EXPECT_FALSE(request.done());
  EXPECT_EQ(executor_.run_all(), 1u);
  ASSERT_TRUE(request.done());
  EXPECT_EQ(request.result(), Result::kCancelled);
  release_io();
  expect_in_step();  // the SET was never sent
}

TEST_F(RedisStepTest, AStopAfterWritingDropsTheReplyWhenItComes) {
  hold_server();
  std::stop_source stop;
  korvo::testing::Started<Result> request(
      executor_, outcome_of(pool_, {"BLPOP", "held", "0"}, stop.get_token()));
  ASSERT_TRUE(testing::wait_until([&] { return server_holds_request(); }));
  stop.request_stop();
  EXPECT_FALSE(request.done());
  EXPECT_EQ(executor_.run_all(), 1u);
  EXPECT_EQ(request.result(), Result::kCancelled);
  let_server_go();
  expect_in_step();
  EXPECT_EQ(executor_.pending(), 0u);  // the late reply resumed nothing
}

// Destroying the waiting frame, in each state a request can be in; the sanitizers see any record
// left behind or touched after it was freed.
TEST_F(RedisStepTest, AnAbandonedRequestLeavesTheConnectionInStep) {
  enum class When { kQueued, kWritten, kCompleted, kCancelled };
  for (const When when : {When::kQueued, When::kWritten, When::kCompleted, When::kCancelled}) {
    SCOPED_TRACE(static_cast<int>(when));
    std::stop_source stop;
    std::vector<std::string> command = {"GET", "mine"};
    if (when == When::kWritten || when == When::kCancelled) {
      hold_server();
      command = {"BLPOP", "held", "0"};
    }
    std::promise<void> held;
    if (when == When::kQueued) {
      boost::asio::post(runtime_->io_context(),
                        [wait = held.get_future().share()] { wait.wait(); });
    }
    korvo::testing::Started<Result> request(
        executor_, outcome_of(pool_, std::move(command), stop.get_token()));
    ASSERT_FALSE(request.done());
    switch (when) {
      case When::kQueued:
        break;
      case When::kWritten:
        ASSERT_TRUE(testing::wait_until([&] { return server_holds_request(); }));
        break;
      case When::kCompleted:
        ASSERT_TRUE(testing::wait_until([&] { return executor_.pending() == 1; }));
        break;
      case When::kCancelled:
        ASSERT_TRUE(testing::wait_until([&] { return server_holds_request(); }));
        stop.request_stop();
        ASSERT_EQ(executor_.pending(), 1u);
        break;
    }
    request.abandon();
    // What was posted frees its record without resuming the frame.
    executor_.run_all();
    if (when == When::kQueued) held.set_value();
    if (when == When::kWritten || when == When::kCancelled) let_server_go();
    expect_in_step();
    EXPECT_EQ(executor_.run_all(), 0u);
  }
}

// The pool outlives the runtime: its connection is closed with the I/O context, soundly.
TEST(RedisConnectionTest, APoolMayOutliveItsRuntime) {
  RedisServer server;
  std::shared_ptr<RedisPool> pool;
  {
    auto runtime = make_runtime(2);
    const RedisUrl url = url_of(server);
    pool = connect_or_throw(*runtime, url);
    runtime->block_on(execute(pool, {"SET", "k", "v"}));
  }
  pool.reset();
}

TEST(RedisServerFixtureTest, AClusterOfThreeMastersComesUp) {
  testing::RedisCluster cluster;
  EXPECT_EQ(cluster.ports().size(), 3u);
  EXPECT_NE(cluster.node(0).query({"CLUSTER", "INFO"}).find("cluster_size:3"), std::string::npos);
}

}  // namespace
}  // namespace korvo::redis::detail
