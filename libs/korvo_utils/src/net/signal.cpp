/*
 * Awaits the first of several process signals as one cancellable operation, with a signal set made
 * for that wait alone and filled inside the operation.
 */
#include <boost/asio/signal_set.hpp>
#include <korvo/net/detail/io_operation.hpp>
#include <korvo/net/detail/io_owned.hpp>
#include <korvo/net/detail/net_failure.hpp>
#include <korvo/net/signal.hpp>
#include <korvo/runtime/cancelled.hpp>

namespace korvo::net {

namespace asio = boost::asio;
using boost::system::error_code;

Task<int> wait_for_signal(std::vector<int> signals, std::stop_token stop) {
  const auto io = detail::current_io_context("korvo::net::wait_for_signal");
  if (stop.stop_requested()) throw OperationCancelled();
  auto set = detail::make_io_owned(io, std::make_unique<asio::signal_set>(*io));
  auto start = [set, signals = std::move(signals)](auto done) {
    for (const int signal : signals) {
      error_code error;
      set->add(signal, error);
      // The first number that cannot be added ends the operation without waiting. `done` needs a
      // signal as well, so it gets 0, which is never returned: the error throws below.
      if (error) {
        done(error, 0);
        return;
      }
    }
    set->async_wait(std::move(done));
  };
  const auto [error, signal] =
      co_await detail::perform<error_code, int>(io, std::move(start), std::move(stop));
  if (error) detail::throw_net_error(error, "wait_for_signal");
  co_return signal;
}

}  // namespace korvo::net
