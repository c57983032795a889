#include <korvo/net/signal.hpp>
// The header first: it stands alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <korvo/net/net_error.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/sleep.hpp>
#include <memory>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "drive.hpp"
#include "wait_until.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::drive;

class WaitForSignal : public ::testing::Test {
 protected:
  // Cancelled spawned tasks are expected here, not reported.
  std::unique_ptr<Runtime> runtime_ = *Runtime::build(2, TaskFailureReports::kNone);
  // Keeps a handler for SIGUSR1 installed all along, so that a signal raised before the wait has
  // started is dropped rather than ending the test binary.
  boost::asio::io_context guard_io_;
  boost::asio::signal_set guard_{guard_io_, SIGUSR1};
};

TEST_F(WaitForSignal, YieldsTheSignalDelivered) {
  auto top = []() -> Task<void> {
    JoinHandle<int> waiting = spawn(net::wait_for_signal({SIGUSR1, SIGUSR2}));  // no co_await
    // Raised until the wait, started on the I/O thread at some point, has caught one.
    for (int raised = 0; raised < 20000 && !waiting.is_finished(); ++raised) {
      ::kill(::getpid(), SIGUSR1);
      co_await sleep_for(1ms);
    }
    EXPECT_EQ(co_await waiting, SIGUSR1);
  };
  drive(*runtime_, top());
}

TEST_F(WaitForSignal, StopBeforeOrWhileWaitingCancels) {
  auto top = []() -> Task<void> {
    // Named first: g++ 12 rejects a braced list inside a `co_await` ("array used as initializer").
    const std::vector<int> usr1{SIGUSR1};
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW(co_await net::wait_for_signal(usr1, stopped.get_token()), OperationCancelled);
    std::stop_source stop;
    JoinHandle<int> waiting = spawn(net::wait_for_signal(usr1, stop.get_token()));
    co_await sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());
    stop.request_stop();
    EXPECT_THROW(co_await waiting, OperationCancelled);
  };
  drive(*runtime_, top());
}

TEST_F(WaitForSignal, SignalThatCannotBeCaughtThrowsNetError) {
  auto top = []() -> Task<void> {
    const std::vector<int> kill{SIGKILL};
    try {
      co_await net::wait_for_signal(kill);
      ADD_FAILURE() << "waited for SIGKILL";
    } catch (const net::NetError& error) {
      EXPECT_EQ(error.code(), std::errc::invalid_argument) << error.what();
    }
  };
  drive(*runtime_, top());
}

}  // namespace
}  // namespace korvo
