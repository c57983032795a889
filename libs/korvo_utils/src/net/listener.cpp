/*
 * Opens listening sockets and accepts connections from them, with one template serving TCP and
 * Unix. `listen` builds the acceptor's state, sets it up in a single operation and wraps it in a
 * listener; each `accept` then prepares a socket state, lets the acceptor fill it and hands it to
 * a new stream. Both await `detail::perform` and turn an error code into a `NetError`.
 */
#include <korvo/net/detail/io_operation.hpp>
#include <korvo/net/detail/io_owned.hpp>
#include <korvo/net/detail/net_failure.hpp>
#include <korvo/net/detail/socket_state.hpp>
#include <korvo/net/listener.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <type_traits>

namespace korvo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

template <class Protocol>
struct ListenerState {
  explicit ListenerState(asio::io_context& context) : acceptor(context) {}

  typename Protocol::acceptor acceptor;
  typename Protocol::endpoint local;
};

}  // namespace detail

template <class Protocol>
BasicListener<Protocol>::BasicListener(
    std::shared_ptr<asio::io_context> context,
    std::shared_ptr<detail::ListenerState<Protocol>> state) noexcept
    : context_(std::move(context)), state_(std::move(state)) {
}

template <class Protocol>
const typename BasicListener<Protocol>::Endpoint& BasicListener<Protocol>::local_endpoint()
    const noexcept {
  return state_->local;
}

template <class Protocol>
Task<BasicStream<Protocol>> BasicListener<Protocol>::accept(std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  auto peer =
      detail::make_io_owned(context_, std::make_unique<detail::SocketState<Protocol>>(*context_));
  // Captures shared holds rather than `this`: Asio refers to the socket and the endpoint until the
  // accept completes, and fills both.
  auto start = [listener = state_, peer](auto done) {
    listener->acceptor.async_accept(peer->socket, peer->peer, std::move(done));
  };
  const auto [error] =
      co_await detail::perform<error_code>(context_, std::move(start), std::move(stop));
  if (error) detail::throw_net_error(error, "accept");
  co_return BasicStream<Protocol>(context_, std::move(peer));
}

namespace {

template <class Protocol>
Task<BasicListener<Protocol>> listen_on(typename Protocol::endpoint local) {
  const auto io = detail::current_io_context("korvo::net::listen");
  auto state = detail::make_io_owned(io, std::make_unique<detail::ListenerState<Protocol>>(*io));
  // Synchronous calls, made on the I/O thread like every other call on the acceptor.
  auto start = [state, local = std::move(local)](auto done) {
    // `error` carries through the chain: the first step to fail skips the others, and its code
    // reaches `done`.
    auto& acceptor = state->acceptor;
    error_code error;
    acceptor.open(local.protocol(), error);
    // Has to come before `bind`, which is where the option counts; for Unix sockets the branch is
    // not compiled.
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) acceptor.bind(local, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    // Asked only after binding, so that a request for port 0 yields the port actually assigned.
    if (!error) state->local = acceptor.local_endpoint(error);
    done(error);
  };
  // The empty stop token means that no stop can cancel this operation.
  const auto [error] = co_await detail::perform<error_code>(io, std::move(start), {});
  if (error) detail::throw_net_error(error, "listen");
  co_return BasicListener<Protocol>(io, std::move(state));
}

}  // namespace

Task<TcpListener> listen(asio::ip::tcp::endpoint local) {
  return listen_on<asio::ip::tcp>(std::move(local));
}

Task<UnixListener> listen(asio::local::stream_protocol::endpoint local) {
  return listen_on<asio::local::stream_protocol>(std::move(local));
}

// The header declares these `extern` and the members are defined here, so another protocol needs a
// line in both.
template class BasicListener<asio::ip::tcp>;
template class BasicListener<asio::local::stream_protocol>;

}  // namespace korvo::net
