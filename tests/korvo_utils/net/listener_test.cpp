/*
 * Drives one TCP listener on a two-worker runtime through two cancelled accepts and then three
 * real connections. The same listener serves all the steps in turn, so the later accepts show that
 * neither cancellation closed it. Clients run as spawned tasks while the test's own task accepts
 * and reads.
 */
#include <korvo/net/listener.hpp>
// The header first: it stands alone.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "drive.hpp"
#include "loopback.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
using testing::drive;

Task<std::string> send_line(tcp::endpoint address, std::string line) {
  net::TcpStream stream = co_await net::connect(address);
  co_await stream.write_all(line + "\n");
  co_return stream.peer().address().to_string();
}

// Connections come in as streams that know their peer; an accept cancelled while it waits leaves
// the listener accepting.
TEST(Listener, AcceptsConnectionsAndACancelledAcceptLeavesItListening) {
  auto runtime = *Runtime::build(2, TaskFailureReports::kNone);  // a cancelled accept is expected
  auto top = []() -> Task<void> {
    net::TcpListener listener = co_await net::listen(testing::Loopback<tcp>::address());
    // The listener was bound to port 0, so this must be the port the system picked, which the
    // clients connect to below.
    EXPECT_NE(listener.local_endpoint().port(), 0);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(co_await listener.accept(stopped.get_token()), OperationCancelled);

    std::stop_source stop;
    // Spawned so that this task can request the stop; the sleep gives the accept time to start
    // waiting, unlike the one above, whose token was stopped beforehand.
    JoinHandle<net::TcpStream> waiting = spawn(listener.accept(stop.get_token()));
    co_await sleep_for(20ms);
    stop.request_stop();
    EXPECT_THROW(co_await waiting, OperationCancelled);

    std::vector<JoinHandle<std::string>> clients;
    for (int client = 0; client < 3; ++client) {
      // Every client sends the same line, so the checks below hold in whatever order the
      // connections are accepted.
      clients.push_back(spawn(send_line(listener.local_endpoint(), "hello")));
    }
    for (int client = 0; client < 3; ++client) {
      net::TcpStream connection = co_await listener.accept();
      EXPECT_EQ(connection.peer().address(), boost::asio::ip::address_v4::loopback());
      EXPECT_EQ(co_await connection.read_line(), "hello");
    }
    const auto outcomes = co_await join_all(std::move(clients));
    for (const auto& joined : outcomes) {
      EXPECT_EQ(joined.value(), "127.0.0.1");
    }
  };
  drive(*runtime, top());
}

}  // namespace
}  // namespace korvo
