#pragma once
// Connected byte streams, TCP (`TcpStream`) and Unix (`UnixStream`), for tasks of a runtime:
//
//   net::TcpStream stream = co_await net::connect(endpoint, stop);
//   co_await stream.write_all("GET a\n", stop);
//   std::optional<std::string> line = co_await stream.read_line(stop);  // nullopt: end of stream
//
// - Built on the runtime's Boost.Asio I/O context (`Runtime::io_context()`). Every Asio call on
//   the socket, its creation and destruction included, happens on the runtime's I/O thread; a
//   stream itself can be used from any task, on any worker or under `block_on`. `connect` (and
//   `listen`, `accept`: listener.hpp) awaited outside a runtime throws std::logic_error.
// - Each operation resumes the awaiting task on the executor it was suspended on, never on the I/O
//   thread. It throws `NetError` (net_error.hpp), carrying the system's `std::error_code`, when
//   the system reports a failure.
// - Cancellable through the trailing `std::stop_token`. A stop already requested when the
//   operation is awaited throws `korvo::OperationCancelled` at once, without touching the socket.
//   A stop requested while it waits, from any thread (a deadline's timer, a task group's stop),
//   cancels that one operation, even when the I/O thread had not started it yet, and the
//   `co_await` throws `OperationCancelled`. When the stop races with the completion, exactly one
//   wins: an operation that had completed yields its result, and its stop never touches a later
//   operation. A cancelled read loses no data: what had arrived stays buffered for the next read;
//   a cancelled `write_all` may have sent part of its data.
// - One read (`read_some`, `read_line`, `read_until`) and one write (`write_all`) may be in flight
//   at once, from two tasks; two reads or two writes at once are undefined. The stream must
//   outlive the `co_await` of each operation, and the data passed to `write_all` too.
// - Reads go through a buffer of the stream's own, so no operation writes into memory of the
//   awaiting task. Hence abandoning a task that waits in an operation (destroying it while
//   suspended, where the runtime allows that: see the guide's Contracts) is sound: the operation is
//   cancelled on the I/O thread, and once the abandonment has returned nothing of it touches the
//   task or posts to its executor again. The stream's state is then undefined: destroy it without
//   further operations (a stream local to the abandoned task is destroyed with it).
// - Destroying a stream closes its socket on the I/O thread, after any abandoned operation has
//   settled there. A stream outliving its runtime may only be destroyed.
// - At runtime shutdown the I/O thread stops first: an operation still pending never completes,
//   and its task stays suspended as the pool's destructor describes (scheduler.hpp). Its stop,
//   requested then or after the runtime is gone, is still harmless, and so is abandoning it where
//   that is allowed: the waiting task keeps the I/O context alive until it goes.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::net {

namespace detail {
template <class Protocol>
struct SocketState;
}  // namespace detail

template <class Protocol>
class BasicStream {
 public:
  using Endpoint = typename Protocol::endpoint;

  // The longest line `read_line` accepts, its delimiter left out.
  static constexpr std::size_t kMaxLineLength = std::size_t{64} * 1024;

  // An empty stream, which can only be assigned to or destroyed.
  BasicStream() noexcept = default;
  BasicStream(std::shared_ptr<boost::asio::io_context> context,
              std::shared_ptr<detail::SocketState<Protocol>> state) noexcept;
  BasicStream(BasicStream&&) noexcept = default;
  // The state it held goes before the context that it needs, as in the destructor.
  BasicStream& operator=(BasicStream&& other) noexcept {
    state_ = std::move(other.state_);
    context_ = std::move(other.context_);
    return *this;
  }
  ~BasicStream() = default;

  bool valid() const noexcept { return state_ != nullptr; }
  // The other end: what `connect` was given, or where an accepted connection came from.
  const Endpoint& peer() const noexcept;

  // Up to `buffer.size()` bytes, as soon as any have arrived (those already buffered at once,
  // without suspending); 0 at the end of the stream (the peer shut its side down) and for an empty
  // buffer.
  Task<std::size_t> read_some(std::span<char> buffer, std::stop_token stop = {});

  // The bytes up to the next `delimiter`, which is consumed and left out; lines already buffered
  // come at once, without suspending. At the end of the stream, text after the last delimiter
  // comes as a last line, and then nullopt. A line longer than `max_length` throws `NetError` with
  // `std::errc::message_size`; its bytes stay buffered, so the next read of a line throws again:
  // close the stream.
  Task<std::optional<std::string>> read_until(char delimiter, std::size_t max_length,
                                              std::stop_token stop = {});
  // `read_until('\n', kMaxLineLength, stop)`. A "\r" before the "\n" stays in the line.
  Task<std::optional<std::string>> read_line(std::stop_token stop = {});

  // Sends all of `data` (copied into the stream's own buffer first); an empty `data` completes at
  // once. A peer that has gone throws `NetError` (`broken_pipe`, `connection_reset`); no
  // SIGPIPE is raised.
  Task<void> write_all(std::string_view data, std::stop_token stop = {});

 private:
  // Adds the next bytes to arrive, up to `room` or more, to `state_`'s input; false at the end of
  // the stream.
  Task<bool> receive(std::size_t room, std::stop_token stop);

  // Kept alive while the stream is, even past the runtime: its socket needs it until it is
  // closed. Declared first, so that it goes last.
  std::shared_ptr<boost::asio::io_context> context_;
  std::shared_ptr<detail::SocketState<Protocol>> state_;
};

using TcpStream = BasicStream<boost::asio::ip::tcp>;
using UnixStream = BasicStream<boost::asio::local::stream_protocol>;
extern template class BasicStream<boost::asio::ip::tcp>;
extern template class BasicStream<boost::asio::local::stream_protocol>;

// Connects to `peer` (a refused or unreachable peer throws `NetError`); cancellable as above.
Task<TcpStream> connect(boost::asio::ip::tcp::endpoint peer, std::stop_token stop = {});
Task<UnixStream> connect(boost::asio::local::stream_protocol::endpoint peer,
                         std::stop_token stop = {});

}  // namespace korvo::net
