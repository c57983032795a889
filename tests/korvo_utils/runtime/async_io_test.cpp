/*
 * Runs Boost.Asio operations from coroutines on a two-worker runtime, once with a timer and once
 * over a loopback TCP connection. Each `async_io` call hands its lambda a completion handler,
 * `done`, and the lambda starts the operation with it. The awaiting task resumes with the
 * handler's arguments, unpacked in order. `block_on` drives the top-level task and returns its
 * result to the test.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <korvo/runtime/async_io.hpp>
#include <korvo/runtime/runtime.hpp>
#include <string>

namespace korvo {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::string thread_name() {
  // Zero-filled, so the result is an empty string if the name cannot be read.
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(AsyncIo, TimerWaitResumesTheTaskOnAWorker) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  asio::io_context& io = (*runtime)->io_context();
  auto sleeper = [&]() -> Task<std::string> {
    asio::steady_timer timer(io, std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    auto [error] =
        co_await async_io<error_code>([&](auto done) { timer.async_wait(std::move(done)); });
    // Coroutine bodies use EXPECT because a failing ASSERT expands to a plain `return`, which a
    // coroutine may not contain.
    EXPECT_FALSE(error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    co_return thread_name();
  };
  auto top = [&]() -> Task<std::string> {
    std::vector<JoinHandle<>> handles;
    std::string name;
    // The sleep runs inside a spawned task, not in the one given to `block_on`. `name` is written
    // there and read only after the join. The lambda is a named local because its coroutine
    // reaches the captures through the closure, which must outlive it.
    auto record_name = [&]() -> Task<void> { name = co_await sleeper(); };
    handles.push_back(spawn(record_name()));
    co_await join_all(std::move(handles));
    co_return name;
  };
  // `rfind` from position 0 returns 0 only when the name starts with the prefix.
  EXPECT_EQ((*runtime)->block_on(top()).rfind("korvo-worker-", 0), 0U);
}

// A loopback round trip: the top-level task accepts, a spawned task connects and sends "ping", the
// server answers "pong".
TEST(AsyncIo, LoopbackSocketRoundTrip) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
  asio::io_context& io = (*runtime)->io_context();
  // Port 0 lets the system pick a free port, which `local_endpoint` then reports. The acceptor
  // already listens here, so a client that connects before the accept starts waits in the backlog.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint server_address = acceptor.local_endpoint();

  auto client = [&]() -> Task<void> {
    tcp::socket socket(io);
    auto [connect_error] = co_await async_io<error_code>(
        [&](auto done) { socket.async_connect(server_address, std::move(done)); });
    EXPECT_FALSE(connect_error);
    auto [write_error, written] = co_await async_io<error_code, std::size_t>(
        [&](auto done) { asio::async_write(socket, asio::buffer("ping", 4), std::move(done)); });
    EXPECT_FALSE(write_error);
    EXPECT_EQ(written, 4U);
    std::array<char, 4> reply{};
    // Completes once the four-byte buffer is full or an error occurs, so a reply arriving in
    // pieces is still read whole.
    auto [read_error, read] = co_await async_io<error_code, std::size_t>(
        [&](auto done) { asio::async_read(socket, asio::buffer(reply), std::move(done)); });
    EXPECT_FALSE(read_error);
    EXPECT_EQ(std::string(reply.data(), read), "pong");
  };
  auto server = [&]() -> Task<std::string> {
    std::vector<JoinHandle<>> handles;
    // Spawned before the accept is awaited, since the accept cannot complete until a client
    // connects.
    handles.push_back(spawn(client()));
    tcp::socket peer(io);
    auto [accept_error] = co_await async_io<error_code>(
        [&](auto done) { acceptor.async_accept(peer, std::move(done)); });
    EXPECT_FALSE(accept_error);
    std::array<char, 4> request{};
    auto [read_error, read] = co_await async_io<error_code, std::size_t>(
        [&](auto done) { asio::async_read(peer, asio::buffer(request), std::move(done)); });
    EXPECT_FALSE(read_error);
    auto [write_error, written] = co_await async_io<error_code, std::size_t>(
        [&](auto done) { asio::async_write(peer, asio::buffer("pong", 4), std::move(done)); });
    EXPECT_FALSE(write_error);
    // The client uses locals of the test by reference, so it is joined before the server returns.
    auto outcomes = co_await join_all(std::move(handles));
    EXPECT_TRUE(outcomes[0].has_value());
    co_return std::string(request.data(), read);
  };
  EXPECT_EQ((*runtime)->block_on(server()), "ping");
}

}  // namespace
}  // namespace korvo
