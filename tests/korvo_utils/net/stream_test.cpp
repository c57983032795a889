#include <korvo/net/stream.hpp>
// The header first: it stands alone.
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <korvo/net/listener.hpp>
#include <korvo/net/net_error.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <korvo/runtime/timeout.hpp>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "drive.hpp"
#include "loopback.hpp"
#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
using testing::connected_pair;
using testing::drive;
using testing::StreamPair;

std::string thread_name() {
  std::array<char, 32> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

template <class Protocol>
class Stream : public ::testing::Test {
 protected:
  // Cancelled spawned tasks are expected here, not reported.
  std::unique_ptr<Runtime> runtime_ = *Runtime::build(2, TaskFailureReports::kNone);
};

struct ProtocolName {
  template <class Protocol>
  // NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for.
  static std::string GetName(int /*index*/) {
    return std::is_same_v<Protocol, tcp> ? "Tcp" : "Unix";
  }
};
using Protocols = ::testing::Types<tcp, unix_stream>;
// What only TCP shows: sockets whose buffers fill, and failures of the peer's host.
class TcpOnly : public Stream<tcp> {};
TYPED_TEST_SUITE(Stream, Protocols, ProtocolName);

// How a read that may be cancelled ended.
struct ReadEnd {
  std::optional<std::string> line;
  bool cancelled = false;
  std::string thread;
};

template <class Protocol>
Task<ReadEnd> read_line_or_cancel(net::BasicStream<Protocol>& stream, std::stop_token stop) {
  ReadEnd end;
  try {
    end.line = co_await stream.read_line(std::move(stop));
  } catch (const OperationCancelled&) {
    end.cancelled = true;
  }
  end.thread = thread_name();
  co_return end;
}

template <class Protocol>
Task<void> write_text(net::BasicStream<Protocol>& stream, std::string text) {
  co_await stream.write_all(text);
}

Task<void> request_stop(std::stop_source& stop) {
  stop.request_stop();
  co_return;
}

// Reads `count` bytes with `read_some`, in whatever pieces they come.
template <class Protocol>
Task<std::string> read_exactly(net::BasicStream<Protocol>& stream, std::size_t count) {
  std::string bytes;
  std::array<char, 3> piece{};
  while (bytes.size() < count) {
    const std::size_t read = co_await stream.read_some(piece);
    EXPECT_GT(read, 0U);
    if (read == 0) break;
    bytes.append(piece.data(), read);
  }
  co_return bytes;
}

// Lines and bytes arrive in order, with the awaiting task resumed where it waited; the end of the
// stream comes as the text after the last delimiter, then nullopt, and a read of 0 bytes.
TYPED_TEST(Stream, LinesAndBytesArriveInOrderUntilTheEndOfTheStream) {
  auto top = []() -> Task<void> {
    StreamPair<TypeParam> pair = co_await connected_pair<TypeParam>();
    const std::thread::id driver = std::this_thread::get_id();
    co_await pair.connected.write_all("PUT a\nGET b\n\nbytes:tail");
    EXPECT_EQ(std::this_thread::get_id(), driver);
    EXPECT_EQ(co_await pair.accepted.read_line(), "PUT a");
    EXPECT_EQ(std::this_thread::get_id(), driver);
    EXPECT_EQ(co_await pair.accepted.read_line(), "GET b");
    EXPECT_EQ(co_await pair.accepted.read_line(), "");
    EXPECT_EQ(co_await read_exactly(pair.accepted, 6), "bytes:");
    std::array<char, 8> none{};
    EXPECT_EQ(co_await pair.accepted.read_some(std::span<char>(none.data(), 0)), 0U);
    pair.connected = {};  // closes it: the other side sees the end
    EXPECT_EQ(co_await pair.accepted.read_until(':', 100), "tail");
    EXPECT_EQ(co_await pair.accepted.read_line(), std::nullopt);
    EXPECT_EQ(co_await pair.accepted.read_some(none), 0U);
  };
  drive(*this->runtime_, top());
}

// A line longer than the limit fails with the system's code for it, whether its delimiter has
// arrived or not.
TYPED_TEST(Stream, LineOverTheLimitThrowsMessageSize) {
  auto top = []() -> Task<void> {
    StreamPair<TypeParam> delimited = co_await connected_pair<TypeParam>();
    co_await delimited.connected.write_all("0123456789\n");
    StreamPair<TypeParam> unbounded = co_await connected_pair<TypeParam>();
    co_await unbounded.connected.write_all(std::string(net::TcpStream::kMaxLineLength + 1, 'x'));
    for (auto* read : {&delimited.accepted, &unbounded.accepted}) {
      try {
        co_await read->read_until('\n',
                                  read == &delimited.accepted ? 9 : net::TcpStream::kMaxLineLength);
        ADD_FAILURE() << "a line past the limit was read";
      } catch (const net::NetError& error) {
        EXPECT_EQ(error.code(), std::errc::message_size);
      }
    }
  };
  drive(*this->runtime_, top());
}

// A stop requested before the operation throws at once and consumes nothing; a stop while it
// waits cancels it, on the task's own worker, and the data that comes later goes to the next read.
TYPED_TEST(Stream, StopBeforeAndWhileWaitingCancelsWithoutLosingData) {
  auto top = []() -> Task<void> {
    StreamPair<TypeParam> pair = co_await connected_pair<TypeParam>();
    std::stop_source stopped;
    stopped.request_stop();
    co_await pair.connected.write_all("first\n");
    const ReadEnd before = co_await read_line_or_cancel(pair.accepted, stopped.get_token());
    EXPECT_TRUE(before.cancelled);
    try {
      co_await pair.connected.write_all("never sent\n", stopped.get_token());
      ADD_FAILURE() << "a stopped write went on";
    } catch (const OperationCancelled&) {
    }
    EXPECT_EQ(co_await pair.accepted.read_line(), "first");

    std::stop_source stop;
    JoinHandle<ReadEnd> waiting = spawn(read_line_or_cancel(pair.accepted, stop.get_token()));
    co_await sleep_for(20ms);
    stop.request_stop();
    const ReadEnd during = co_await waiting;
    EXPECT_TRUE(during.cancelled);
    EXPECT_EQ(during.thread.rfind("korvo-worker-", 0), 0U) << during.thread;
    co_await pair.connected.write_all("second\n");
    EXPECT_EQ(co_await pair.accepted.read_line(), "second");

    // A deadline is a stop too.
    auto read_line = [&pair](std::stop_token deadline) {
      return pair.accepted.read_line(std::move(deadline));
    };
    try {
      co_await with_timeout(20ms, read_line);
      ADD_FAILURE() << "read a line that was never sent";
    } catch (const TimedOut&) {
    }
    co_await pair.connected.write_all("third\n");
    EXPECT_EQ(co_await pair.accepted.read_line(), "third");
  };
  drive(*this->runtime_, top());
}

// A stop requested while the I/O thread is busy, before it has run the read's start, still
// cancels that read, and only it: the write queued behind it goes to the next read.
TEST_F(TcpOnly, StopBeforeTheIoThreadStartsTheReadCancelsIt) {
  auto top = [this]() -> Task<void> {
    StreamPair<tcp> pair = co_await connected_pair<tcp>();
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    asio::post(runtime_->io_context(), [&] {
      held = true;
      EXPECT_TRUE(testing::wait_until([&] { return release.load(); }));
    });
    EXPECT_TRUE(testing::wait_until([&] { return held.load(); }));
    std::stop_source stop;
    JoinHandle<ReadEnd> reading = spawn(read_line_or_cancel(pair.accepted, stop.get_token()));
    std::this_thread::sleep_for(20ms);  // the read's start is queued by now
    stop.request_stop();
    JoinHandle<> writing = spawn(write_text(pair.connected, "kept\n"));
    std::this_thread::sleep_for(20ms);  // and the write's, behind the stop
    release = true;
    const ReadEnd end = co_await reading;
    EXPECT_TRUE(end.cancelled);
    co_await writing;
    EXPECT_EQ(co_await pair.accepted.read_line(), "kept");
  };
  drive(*runtime_, top());
}

// Exactly one of a stop and a completion that race settles each read; a line is never lost nor
// read twice, and the stop of a read that completed never cancels the next one (its token is
// fresh, so any cancellation of it would be that stop's).
TYPED_TEST(Stream, StopRacingTheCompletionSettlesEachReadOnce) {
  auto top = []() -> Task<void> {
    StreamPair<TypeParam> pair = co_await connected_pair<TypeParam>();
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
      const std::string line = "line " + std::to_string(round);
      std::stop_source stop;
      std::vector<JoinHandle<>> racers;
      racers.push_back(spawn(write_text(pair.connected, line + "\n")));
      racers.push_back(spawn(request_stop(stop)));
      ReadEnd end = co_await read_line_or_cancel(pair.accepted, stop.get_token());
      if (end.cancelled) {
        end = co_await read_line_or_cancel(pair.accepted, std::stop_source().get_token());
        EXPECT_FALSE(end.cancelled) << "a stale stop cancelled the next read, round " << round;
      }
      EXPECT_EQ(end.line, line);
      co_await join_all(std::move(racers));
    }
  };
  drive(*this->runtime_, top());
}

// A read's stop cancels that read alone: a write of the same stream, held up because the peer
// does not read, goes on, and completes once the peer reads.
TEST_F(TcpOnly, StopOfAReadLeavesAWriteOfTheSameStreamRunning) {
  auto top = []() -> Task<void> {
    StreamPair<tcp> pair = co_await connected_pair<tcp>();
    const std::string big(32 << 20, 'w');
    JoinHandle<> writing = spawn(write_text(pair.connected, big));
    co_await sleep_for(20ms);
    EXPECT_FALSE(writing.is_finished()) << "the socket took all 32 MiB at once";
    std::stop_source stop;
    JoinHandle<ReadEnd> reading = spawn(read_line_or_cancel(pair.connected, stop.get_token()));
    co_await sleep_for(10ms);
    stop.request_stop();
    EXPECT_TRUE((co_await reading).cancelled);
    std::string received;
    std::vector<char> piece(1 << 16);
    while (received.size() < big.size()) {
      const std::size_t read = co_await pair.accepted.read_some(piece);
      if (read == 0) break;
      received.append(piece.data(), read);
    }
    co_await writing;  // rethrows a failure of the write
    EXPECT_EQ(received.size(), big.size());
  };
  drive(*runtime_, top());
}

TEST_F(TcpOnly, FailuresCarryTheSystemsCode) {
  auto top = []() -> Task<void> {
    tcp::endpoint closed;
    {
      net::TcpListener listener = co_await net::listen(testing::Loopback<tcp>::address());
      closed = listener.local_endpoint();
      try {
        net::TcpListener again = co_await net::listen(closed);
        ADD_FAILURE() << "two listeners on one port";
      } catch (const net::NetError& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use) << error.what();
      }
    }
    co_await sleep_for(5ms);  // the listener closes on the I/O thread
    try {
      net::TcpStream stream = co_await net::connect(closed);
      ADD_FAILURE() << "connected to a closed port";
    } catch (const net::NetError& error) {
      EXPECT_EQ(error.code(), std::errc::connection_refused) << error.what();
    }

    StreamPair<tcp> pair = co_await connected_pair<tcp>();
    pair.accepted = {};
    std::error_code failure;
    for (int attempt = 0; attempt < 1000 && !failure; ++attempt) {
      try {
        co_await pair.connected.write_all(std::string(4096, 'x'));
        co_await sleep_for(1ms);
      } catch (const net::NetError& error) {
        failure = error.code();
      }
    }
    EXPECT_TRUE(failure == std::errc::broken_pipe || failure == std::errc::connection_reset)
        << failure.message();
  };
  drive(*runtime_, top());
}

TEST(StreamOutsideARuntime, ThrowsLogicError) {
  EXPECT_THROW(testing::run_now(net::connect(testing::Loopback<tcp>::address())), std::logic_error);
}

}  // namespace
}  // namespace korvo
