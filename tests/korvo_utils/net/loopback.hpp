#pragma once
// Connected pairs of streams on this host for the network tests: TCP on 127.0.0.1 with a port the
// system picks, and Unix sockets in a fresh path under the temporary directory.

#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <korvo/net/listener.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <string>
#include <utility>

namespace korvo::testing {

template <class Protocol>
struct Loopback;

template <>
struct Loopback<boost::asio::ip::tcp> {
  static boost::asio::ip::tcp::endpoint address() {
    return {boost::asio::ip::address_v4::loopback(), 0};
  }
  static void release(const boost::asio::ip::tcp::endpoint& /*address*/) {}
};

template <>
struct Loopback<boost::asio::local::stream_protocol> {
  static boost::asio::local::stream_protocol::endpoint address() {
    static std::atomic<int> made{0};
    const auto path =
        std::filesystem::temp_directory_path() / ("korvo-net-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(made.fetch_add(1)) + ".sock");
    std::filesystem::remove(path);
    return {path.string()};
  }
  // The listener leaves its file behind.
  static void release(const boost::asio::local::stream_protocol::endpoint& address) {
    std::filesystem::remove(address.path());
  }
};

template <class Protocol>
struct StreamPair {
  net::BasicStream<Protocol> accepted;
  net::BasicStream<Protocol> connected;
};

template <class Protocol>
Task<net::BasicStream<Protocol>> connect_to(typename Protocol::endpoint address) {
  co_return co_await net::connect(std::move(address));
}

// A connection from a spawned task to a listener of the calling one.
template <class Protocol>
Task<StreamPair<Protocol>> connected_pair() {
  net::BasicListener<Protocol> listener = co_await net::listen(Loopback<Protocol>::address());
  JoinHandle<net::BasicStream<Protocol>> connecting =
      spawn(connect_to<Protocol>(listener.local_endpoint()));
  StreamPair<Protocol> pair;
  pair.accepted = co_await listener.accept();
  pair.connected = co_await connecting;
  Loopback<Protocol>::release(listener.local_endpoint());
  co_return pair;
}

}  // namespace korvo::testing
