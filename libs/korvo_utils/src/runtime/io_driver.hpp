#pragma once
// The runtime's I/O and timer driver: a Boost.Asio `io_context` run by one dedicated thread
// ("korvo-io"), which sleeps in the kernel while nothing is pending, and the runtime's timers
// (detail/timer_service.hpp), with a thread of their own ("korvo-timer"), so that deadlines never
// queue behind I/O completions. Neither thread runs task code: `async_io`, the sleeps (sleep.hpp)
// and the deadlines (timeout.hpp) hand the waiting coroutine back to its executor.

#include <cstddef>
#include <korvo/runtime/detail/timer_service.hpp>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace korvo {

class IoDriver {
 public:
  // `timer_shards`: how many shards the timers keep (one per thread that arms them is best).
  // Throws std::system_error when a thread or the reactor cannot be created.
  explicit IoDriver(std::size_t timer_shards = 1);
  ~IoDriver();
  IoDriver(const IoDriver&) = delete;
  IoDriver& operator=(const IoDriver&) = delete;

  boost::asio::io_context& context() noexcept;
  // The context, kept alive by whoever holds it even past the driver: a timer whose coroutine the
  // runtime never resumed (it went first) can still be cancelled by a later stop request.
  std::shared_ptr<boost::asio::io_context> share_context() const noexcept;

  detail::TimerService& timers() noexcept { return timers_; }

  // Stops and joins the timer thread, then the I/O thread; no expiry or completion runs
  // afterwards. The context itself lives on until destruction, so pending operations can still be
  // cancelled or destroyed; timers still armed are orphaned (see detail/timer_service.hpp).
  // Idempotent.
  void stop() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
  detail::TimerService timers_;
};

}  // namespace korvo
