/*
 * Runs one `io_context` on its own thread, in a `State` block that the driver shares with holders
 * of the context.
 */
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <korvo/runtime/io_driver.hpp>
#include <thread>

namespace korvo {

struct IoDriver::State {
  boost::asio::io_context context{1};
  // Without this guard, `run()` would return as soon as the context had no work, ending the
  // thread.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running =
      boost::asio::make_work_guard(context);
  std::thread thread;
};

IoDriver::IoDriver(std::size_t timer_shards)
    : state_(std::make_shared<State>()), timers_(timer_shards) {
  state_->thread = std::thread([state = state_.get()] {
    pthread_setname_np(pthread_self(), "korvo-io");
    state->context.run();
  });
}

IoDriver::~IoDriver() {
  stop();
}

void IoDriver::stop() noexcept {
  timers_.stop();
  if (!state_->thread.joinable()) return;
  state_->keep_running.reset();
  // Dropping the guard alone would leave `run()` waiting for pending operations; this makes it
  // return without them.
  state_->context.stop();
  state_->thread.join();
}

boost::asio::io_context& IoDriver::context() noexcept {
  return state_->context;
}

std::shared_ptr<boost::asio::io_context> IoDriver::share_context() const noexcept {
  // Aliasing pointer: it points at the context but owns the whole `State`.
  return {state_, &state_->context};
}

}  // namespace korvo
