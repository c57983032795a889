#pragma once
// The runtime's I/O and timer driver: a Boost.Asio `io_context` run by one dedicated thread
// ("korvo-io"), which sleeps in the kernel while nothing is pending. Completions never run task
// code on that thread: `async_io` and the sleeps (sleep.hpp) hand the waiting coroutine back to its
// executor.

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace korvo {

class IoDriver {
 public:
  // Throws std::system_error when the thread or the reactor cannot be created.
  IoDriver();
  ~IoDriver();
  IoDriver(const IoDriver&) = delete;
  IoDriver& operator=(const IoDriver&) = delete;

  boost::asio::io_context& context() noexcept;
  // The context, kept alive by whoever holds it even past the driver: a timer whose coroutine the
  // runtime never resumed (it went first) can still be cancelled by a later stop request.
  std::shared_ptr<boost::asio::io_context> share_context() const noexcept;

  // Stops and joins the I/O thread; no completion runs afterwards. The context itself lives on
  // until destruction, so pending operations can still be cancelled or destroyed. Idempotent.
  void stop() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace korvo
