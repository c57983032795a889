// Abandoning a task while it waits in a network operation: driven by hand on a manual executor,
// the one place where a suspended task may be destroyed (nothing else can resume it meanwhile).
// The sanitizers are the checks: the I/O thread must write nothing into the freed frame, and the
// executor must not resume it.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <korvo/net/listener.hpp>
#include <korvo/net/signal.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback.hpp"
#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using tcp = boost::asio::ip::tcp;
using testing::ManualExecutor;
using testing::Started;
using testing::wait_until;

class Abandon : public ::testing::Test {
 protected:
  // As a runtime does: no completion may reach the pool once it is going.
  ~Abandon() override { io_.stop(); }

  // Runs `task` on the manual executor until it completes.
  template <class T>
  T finish(Task<T> task) {
    Started<T> started(executor_, std::move(task));
    EXPECT_TRUE(wait_until([&] {
      executor_.run_all();
      return started.done();
    }));
    return started.result();
  }

  // Returns once the I/O thread has run what was posted to it before, and what that posted in turn
  // (the completion of an operation that a stop cancelled).
  void settle_io() {
    for (int round = 0; round < 2; ++round) {
      std::atomic<bool> reached{false};
      boost::asio::post(io_.context(), [&reached] { reached = true; });
      EXPECT_TRUE(wait_until([&] { return reached.load(); }));
    }
  }

  IoDriver io_;
  Scheduler pool_{1, &io_};
  // The pool is the spawn target and timer driver of this thread; the manual executor runs its
  // tasks.
  Scheduler::SpawnScope scope_{pool_, false};
  ManualExecutor executor_;
};

Task<void> send(net::TcpStream& stream, std::string text) {
  co_await stream.write_all(text);
}

TEST_F(Abandon, ReadWaitingForData) {
  testing::StreamPair<tcp> pair = finish(testing::connected_pair<tcp>());
  {
    Started<std::optional<std::string>> reader(executor_, pair.accepted.read_line());
    ASSERT_FALSE(reader.done());
  }  // abandoned while its read is pending on the I/O thread
  // The read is cancelled and completes, posting nothing to the executor, which may be gone.
  settle_io();
  EXPECT_EQ(executor_.pending(), 0U);
  pair.accepted = {};
  // The abandoned read settles and the stream closes, both on the I/O thread: the peer sees the
  // end of the stream.
  EXPECT_EQ(finish(pair.connected.read_line()), std::nullopt);
  executor_.run_all();
}

TEST_F(Abandon, ReadWhoseCompletionIsQueuedOnTheExecutor) {
  testing::StreamPair<tcp> pair = finish(testing::connected_pair<tcp>());
  {
    Started<std::optional<std::string>> reader(executor_, pair.accepted.read_line());
    ASSERT_FALSE(reader.done());
    // Written from the pool, so that the manual executor runs nothing meanwhile.
    JoinHandle<> writing = spawn(send(pair.connected, "line\n"));
    ASSERT_TRUE(wait_until([&] { return executor_.pending() > 0; }));
    ASSERT_TRUE(wait_until([&] { return writing.is_finished(); }));
  }                     // abandoned with its resumption posted
  executor_.run_all();  // runs the posted node, which must not resume the freed frame
  pair.accepted = {};
  EXPECT_EQ(finish(pair.connected.read_line()), std::nullopt);
}

TEST_F(Abandon, AcceptWaitingForAConnection) {
  net::TcpListener listener = finish(net::listen(testing::Loopback<tcp>::address()));
  {
    Started<net::TcpStream> acceptor(executor_, listener.accept());
    ASSERT_FALSE(acceptor.done());
  }
  listener = {};
  settle_io();
  EXPECT_EQ(executor_.pending(), 0U);
}

// The runtime goes first, with a signal wait pending (it never completes: the I/O thread stopped);
// a stop requested then, and the abandonment after it, post into the context that the waiting
// task still holds, and the context goes with the task, destroying the pending wait with it.
TEST(AbandonAfterShutdown, StopThenAbandonWithTheRuntimeGone) {
  auto io = std::make_unique<IoDriver>();
  auto pool = std::make_unique<Scheduler>(1, io.get());
  ManualExecutor executor;
  std::stop_source stop;
  const std::vector<int> usr2{SIGUSR2};
  std::optional<Started<int>> waiter;
  {
    Scheduler::SpawnScope scope(*pool, false);
    waiter.emplace(executor, net::wait_for_signal(usr2, stop.get_token()));
  }
  ASSERT_FALSE(waiter->done());
  io->stop();
  pool.reset();
  io.reset();
  stop.request_stop();
  EXPECT_EQ(executor.run_all(), 0U);
  waiter.reset();
}

}  // namespace
}  // namespace korvo
