#pragma once
// Listening sockets, TCP (`TcpListener`) and Unix (`UnixListener`), that accept connected streams:
//
//   net::TcpListener listener = co_await net::listen(tcp::endpoint(address, 0));  // 0: any port
//   for (;;) {
//     net::TcpStream connection = co_await listener.accept(stop);
//     group.spawn(...);  // one task per connection (task_group.hpp)
//   }
//
// - As for streams (stream.hpp): every Asio call on the acceptor, its setup and its closing
//   included, happens on the runtime's I/O thread; operations resume the awaiting task on its own
//   executor, throw `NetError` with the system's code on a failure (the listener stays usable
//   after a failed accept: a peer that reset its connection first, too many open files), and
//   `korvo::OperationCancelled` on a stop, in every state as a stream's do. `listen` awaited
//   outside a runtime throws std::logic_error. One accept at a time; abandoning a task that waits
//   in one is sound (the accept is cancelled on the I/O thread), after which the listener may only
//   be destroyed.
// - A TCP listener sets SO_REUSEADDR, so that a restarted server can bind its port again at once.
//   A Unix listener needs its path free: remove a stale socket file first. Destroying the listener
//   closes it (on the I/O thread) but leaves the file.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/task.hpp>
#include <memory>
#include <stop_token>
#include <utility>

namespace korvo::net {

namespace detail {
template <class Protocol>
struct ListenerState;
}  // namespace detail

template <class Protocol>
class BasicListener {
 public:
  using Endpoint = typename Protocol::endpoint;

  // An empty listener, which can only be assigned to or destroyed.
  BasicListener() noexcept = default;
  BasicListener(std::shared_ptr<boost::asio::io_context> context,
                std::shared_ptr<detail::ListenerState<Protocol>> state) noexcept;
  BasicListener(BasicListener&&) noexcept = default;
  // The state it held goes before the context that it needs, as in the destructor.
  BasicListener& operator=(BasicListener&& other) noexcept {
    state_ = std::move(other.state_);
    context_ = std::move(other.context_);
    return *this;
  }
  ~BasicListener() = default;

  bool valid() const noexcept { return state_ != nullptr; }
  // The address it listens on, with the port the system chose for port 0.
  const Endpoint& local_endpoint() const noexcept;

  // The next connection, as a stream whose `peer()` is where it came from.
  Task<BasicStream<Protocol>> accept(std::stop_token stop = {});

 private:
  // Kept alive while the listener is, even past the runtime: its socket needs it until it is
  // closed. Declared first, so that it goes last.
  std::shared_ptr<boost::asio::io_context> context_;
  std::shared_ptr<detail::ListenerState<Protocol>> state_;
};

using TcpListener = BasicListener<boost::asio::ip::tcp>;
using UnixListener = BasicListener<boost::asio::local::stream_protocol>;
extern template class BasicListener<boost::asio::ip::tcp>;
extern template class BasicListener<boost::asio::local::stream_protocol>;

// Opens, binds and listens (with the system's largest backlog); throws `NetError` when the address
// is taken or not this host's.
Task<TcpListener> listen(boost::asio::ip::tcp::endpoint local);
Task<UnixListener> listen(boost::asio::local::stream_protocol::endpoint local);

}  // namespace korvo::net
