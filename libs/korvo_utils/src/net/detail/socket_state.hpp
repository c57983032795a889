#pragma once
// What a stream shares with its operations in flight: the socket, the bytes received but not yet
// consumed, and the bytes of the write in flight. Only the I/O thread touches the socket; the
// buffers are written by the I/O thread while an operation runs and by the stream's task
// otherwise, each handing over to the other through the operation's posts.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace korvo::net::detail {

template <class Protocol>
struct SocketState {
  explicit SocketState(boost::asio::io_context& context) : socket(context) {}

  typename Protocol::socket socket;
  typename Protocol::endpoint peer;
  // Received bytes: those in [consumed, received) wait for a read.
  std::vector<char> input;
  std::size_t consumed = 0;
  std::size_t received = 0;
  // Set once a read has met the end of the stream, which no later read asks the socket for again:
  // the reactor, edge-triggered, would not report the end a second time, and the read would wait.
  bool ended = false;
  std::string output;
};

}  // namespace korvo::net::detail
