// A line-protocol server written as the guide shows it: an accept loop, one task per connection
// in a task group, a deadline per request, and a graceful stop that answers every request read.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <korvo/net/listener.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/task_group.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "drive.hpp"
#include "loopback.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// "SLOW <text>" takes longer than the deadline; anything else comes back upper-cased.
Task<std::string> answer(std::string request, std::stop_token stop) {
  if (request.starts_with("SLOW ")) co_await sleep_for(1s, stop);
  for (char& c : request) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  co_return request;
}

Task<void> serve_connection(net::TcpStream connection, std::stop_token stop) {
  for (;;) {
    // The stop ends the wait for a request; a request read is answered whatever comes.
    const std::optional<std::string> request = co_await connection.read_line(stop);
    if (!request) co_return;  // the client closed its side
    auto handle = [&request](std::stop_token deadline) {
      return answer(*request, std::move(deadline));
    };
    std::string reply;
    try {
      reply = co_await with_timeout(50ms, handle);
    } catch (const TimedOut&) {
      reply = "TIMEOUT";
    }
    co_await connection.write_all(reply + "\n");
  }
}

Task<void> serve(net::TcpListener listener, std::stop_token stop) {
  TaskGroup connections;
  try {
    for (;;) {
      net::TcpStream connection = co_await listener.accept(stop);
      connections.spawn([connection = std::move(connection)](std::stop_token member) mutable {
        return serve_connection(std::move(connection), std::move(member));
      });
    }
  } catch (const OperationCancelled&) {
    // Stopped: accept no more.
  }
  connections.request_stop();
  co_await connections.join();
}

// A client that sends its requests one at a time and collects the answers.
Task<std::vector<std::string>> ask(tcp::endpoint server, std::vector<std::string> requests) {
  net::TcpStream stream = co_await net::connect(server);
  std::vector<std::string> answers;
  for (const std::string& request : requests) {
    co_await stream.write_all(request + "\n");
    std::optional<std::string> line = co_await stream.read_line();
    answers.push_back(line.value_or("<end>"));
  }
  co_return answers;
}

TEST(LineServer, AnswersEachRequestWithinItsDeadlineAndStopsGracefully) {
  auto runtime = *Runtime::build(4);
  auto top = []() -> Task<void> {
    net::TcpListener listener = co_await net::listen(testing::Loopback<tcp>::address());
    const tcp::endpoint address = listener.local_endpoint();
    std::stop_source stop;
    JoinHandle<> serving = spawn(serve(std::move(listener), stop.get_token()));

    std::vector<JoinHandle<std::vector<std::string>>> clients;
    for (int client = 0; client < 8; ++client) {
      std::vector<std::string> requests{"get a", "SLOW b", "put " + std::to_string(client)};
      clients.push_back(spawn(ask(address, std::move(requests))));
    }
    const auto outcomes = co_await join_all(std::move(clients));
    int client = 0;
    for (const auto& answers : outcomes) {
      const std::vector<std::string> expected{"GET A", "TIMEOUT", "PUT " + std::to_string(client)};
      EXPECT_EQ(answers.value(), expected);
      ++client;
    }

    // A connection left idle when the stop comes is closed; the server ends.
    net::TcpStream idle = co_await net::connect(address);
    co_await sleep_for(10ms);
    stop.request_stop();
    co_await serving;
    EXPECT_EQ(co_await idle.read_line(), std::nullopt);
  };
  testing::drive(*runtime, top());
}

}  // namespace
}  // namespace korvo
