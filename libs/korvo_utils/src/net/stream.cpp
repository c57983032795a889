/*
 * Connects, reads and writes byte streams, with one template for TCP and Unix. Reads take from
 * `input` between `consumed` and `received`, and call `receive` to wait on the socket only when
 * those bytes do not suffice; writes send from `output`. The two directions share the socket but
 * no buffer, which lets one read and one write run at once. Operations capture the shared state,
 * so the buffers Asio works on do not belong to the awaiting task.
 */
#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <korvo/net/detail/io_operation.hpp>
#include <korvo/net/detail/io_owned.hpp>
#include <korvo/net/detail/net_failure.hpp>
#include <korvo/net/detail/socket_state.hpp>
#include <korvo/net/net_error.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/cancelled.hpp>

namespace korvo::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Room that each receive offers the socket, at least.
constexpr std::size_t kReceiveRoom = 4096;

}  // namespace

template <class Protocol>
BasicStream<Protocol>::BasicStream(std::shared_ptr<asio::io_context> context,
                                   std::shared_ptr<detail::SocketState<Protocol>> state) noexcept
    : context_(std::move(context)), state_(std::move(state)) {
}

template <class Protocol>
const typename BasicStream<Protocol>::Endpoint& BasicStream<Protocol>::peer() const noexcept {
  return state_->peer;
}

template <class Protocol>
Task<bool> BasicStream<Protocol>::receive(std::size_t room, std::stop_token stop) {
  detail::SocketState<Protocol>& state = *state_;
  if (state.ended) co_return false;
  // Buffered bytes move to the front, so that the room after them grows only with what they need.
  if (state.consumed > 0) {
    // A forward copy is right though the ranges may overlap, as the destination starts before the
    // source.
    std::copy(state.input.begin() + static_cast<std::ptrdiff_t>(state.consumed),
              state.input.begin() + static_cast<std::ptrdiff_t>(state.received),
              state.input.begin());
    state.received -= state.consumed;
    state.consumed = 0;
  }
  room = std::max(room, kReceiveRoom);
  // Doubling keeps repeated growth cheap. With 100 bytes held in a buffer of 4096, 3996 are free,
  // fewer than the 4096 wanted, so it grows to 8192.
  if (state.input.size() - state.received < room) {
    state.input.resize(std::max(2 * state.input.size(), state.received + room));
  }
  // The space is fixed here, after any resize: `input` must not be reallocated until the operation
  // has ended.
  auto start = [shared = state_, space = asio::buffer(state.input.data() + state.received,
                                                      state.input.size() - state.received)](
                   auto done) { shared->socket.async_read_some(space, std::move(done)); };
  const auto [error, bytes] = co_await detail::perform<error_code, std::size_t>(
      context_, std::move(start), std::move(stop));
  if (error == asio::error::eof) {
    state.ended = true;
    co_return false;
  }
  if (error) detail::throw_net_error(error, "read");
  // The bytes already lie in place past the old `received`; advancing it makes them visible to
  // reads.
  state.received += bytes;
  co_return true;
}

template <class Protocol>
Task<std::size_t> BasicStream<Protocol>::read_some(std::span<char> buffer, std::stop_token stop) {
  // Checked here because a read served from the buffer gives the stop to no operation.
  if (stop.stop_requested()) throw OperationCancelled();
  if (buffer.empty()) co_return 0;
  detail::SocketState<Protocol>& state = *state_;
  // Waits only with nothing buffered, so a read may return less than `buffer` has room for.
  if (state.consumed == state.received) {
    const bool more = co_await receive(buffer.size(), std::move(stop));
    if (!more) co_return 0;
  }
  const std::size_t taken = std::min(buffer.size(), state.received - state.consumed);
  std::copy_n(state.input.begin() + static_cast<std::ptrdiff_t>(state.consumed), taken,
              buffer.begin());
  state.consumed += taken;
  co_return taken;
}

template <class Protocol>
Task<std::optional<std::string>> BasicStream<Protocol>::read_until(char delimiter,
                                                                   std::size_t max_length,
                                                                   std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  detail::SocketState<Protocol>& state = *state_;
  // Bytes after `consumed` already searched: a receive moves them, so the count is relative.
  std::size_t searched = 0;
  for (;;) {
    // Recomputed on each pass, since `receive` may move the bytes or reallocate `input`.
    const auto first = state.input.begin() + static_cast<std::ptrdiff_t>(state.consumed);
    const auto last = state.input.begin() + static_cast<std::ptrdiff_t>(state.received);
    const auto found = std::find(first + static_cast<std::ptrdiff_t>(searched), last, delimiter);
    const auto length = static_cast<std::size_t>(found - first);
    // Applies with or without a delimiter in sight: with a `max_length` of 4, "abcd" and its
    // delimiter pass, while five bytes without one throw before more is awaited.
    if (length > max_length) {
      detail::throw_net_error(std::make_error_code(std::errc::message_size), "read_until");
    }
    if (found != last) {
      std::string line(first, found);
      state.consumed += length + 1;
      co_return line;
    }
    // Nothing matched so far, so the next search starts at the new bytes. If "ab" was searched and
    // "c" arrives with the delimiter, it starts at "c", finds length 3 and consumes 4.
    searched = length;
    const bool more = co_await receive(kReceiveRoom, stop);
    if (!more) {
      // The end leaves either nothing or an unfinished last line; once that is consumed, the next
      // call gets nullopt.
      if (state.consumed == state.received) co_return std::nullopt;
      std::string rest(state.input.begin() + static_cast<std::ptrdiff_t>(state.consumed),
                       state.input.begin() + static_cast<std::ptrdiff_t>(state.received));
      state.consumed = state.received;
      co_return rest;
    }
  }
}

template <class Protocol>
Task<std::optional<std::string>> BasicStream<Protocol>::read_line(std::stop_token stop) {
  return read_until('\n', kMaxLineLength, std::move(stop));
}

template <class Protocol>
Task<void> BasicStream<Protocol>::write_all(std::string_view data, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  if (data.empty()) co_return;
  detail::SocketState<Protocol>& state = *state_;
  // Filled before the operation starts and left alone until it ends, as Asio sends straight from
  // this string.
  state.output.assign(data);
  auto start = [shared = state_](auto done) {
    asio::async_write(shared->socket, asio::buffer(shared->output), std::move(done));
  };
  // `async_write` completes only when everything is sent or an error occurs, so `bytes` needs no
  // check.
  const auto [error, bytes] = co_await detail::perform<error_code, std::size_t>(
      context_, std::move(start), std::move(stop));
  if (error) detail::throw_net_error(error, "write");
}

namespace {

template <class Protocol>
Task<BasicStream<Protocol>> connect_to(typename Protocol::endpoint peer, std::stop_token stop) {
  const auto io = detail::current_io_context("korvo::net::connect");
  if (stop.stop_requested()) throw OperationCancelled();
  auto state = detail::make_io_owned(io, std::make_unique<detail::SocketState<Protocol>>(*io));
  // Set before the operation starts, which reads it from the state; `peer()` returns it later.
  state->peer = std::move(peer);
  auto start = [state](auto done) { state->socket.async_connect(state->peer, std::move(done)); };
  const auto [error] = co_await detail::perform<error_code>(io, std::move(start), std::move(stop));
  if (error) detail::throw_net_error(error, "connect");
  co_return BasicStream<Protocol>(io, std::move(state));
}

}  // namespace

Task<TcpStream> connect(asio::ip::tcp::endpoint peer, std::stop_token stop) {
  return connect_to<asio::ip::tcp>(std::move(peer), std::move(stop));
}

Task<UnixStream> connect(asio::local::stream_protocol::endpoint peer, std::stop_token stop) {
  return connect_to<asio::local::stream_protocol>(std::move(peer), std::move(stop));
}

template class BasicStream<asio::ip::tcp>;
template class BasicStream<asio::local::stream_protocol>;

}  // namespace korvo::net
