// A peer directory served over TCP, one request per line:
//
//   PUT <id>   stores a new peer under <id>       OK
//   GET <id>   looks it up                        FOUND or MISSING
//   DEL <id>   removes it                         DELETED or MISSING
//
// Each request has a deadline (TIMEOUT when it passes); a malformed line or a failure of the cache
// is answered "ERROR <message>". Prints "listening on HOST:PORT" once it accepts connections.
// SIGINT or SIGTERM stops the service gracefully: it accepts no more connections, answers every
// request it has read, prints "stopped after N requests" and exits 0. It exits 1 when it cannot
// start (an address taken, a cache that cannot be opened), 2 on a bad command line.
//
//   peer_service [--listen HOST:PORT] [--cache URL] [--deadline-ms N]

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <korvo/cache/any_peer_cache.hpp>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/net/listener.hpp>
#include <korvo/net/net_error.hpp>
#include <korvo/net/signal.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/failure.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/task_group.hpp>
#include <korvo/runtime/timeout.hpp>
#include <korvo/runtime/when.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.hpp"

namespace {

namespace net = korvo::net;
using tcp = boost::asio::ip::tcp;

struct Options {
  // Port 0: the system picks a free one.
  tcp::endpoint listen{boost::asio::ip::address_v4::loopback(), 0};
  // Empty: the in-memory map.
  std::string cache_url;
  std::chrono::milliseconds deadline{50};
};

// The cache the peers live in, chosen by its URL: the in-memory map for an empty URL or
// "hashmap", Redis for redis://, unix:// and redis+cluster:// ones. Copies share one instance.
using Cache = korvo::AnyPeerCache;

// Connections to each Redis server, shared by all requests (their commands are pipelined), and
// the time a Redis operation may take in whole seconds; a request's deadline cuts in far sooner.
constexpr std::uint32_t kCacheConnections = 4;
constexpr std::uint32_t kCacheTimeoutSeconds = 1;

korvo::Task<Cache> open_cache(const std::string& url) {
  auto opened = co_await korvo::open_peer_cache(url, kCacheConnections, kCacheTimeoutSeconds);
  if (!opened) throw korvo::Failure(opened.error().message);
  co_return std::move(*opened);
}

// What every connection uses. It outlives them all: the connections are joined before it goes.
struct Service {
  Cache cache;
  std::chrono::milliseconds deadline;
  std::atomic<std::uint64_t> requests_read{0};
};

// The answer to one request line; `stop` is its deadline, which every cache operation takes.
korvo::Task<std::string> answer(const Cache& cache, const std::string& line, std::stop_token stop) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || space + 1 == line.size()) {
    co_return "ERROR expected PUT, GET or DEL, a space and an id";
  }
  const std::string_view command = std::string_view(line).substr(0, space);
  std::string id = line.substr(space + 1);
  // Each result is awaited into a local: g++ 12 miscompiles `if (co_await ...)` (see the guide).
  if (command == "PUT") {
    co_await cache.insert(std::move(id), korvo::CachedPeer::create(), std::move(stop));
    co_return "OK";
  }
  if (command == "GET") {
    const korvo::PeerHandle peer = co_await cache.get(id, std::move(stop));
    co_return peer ? "FOUND" : "MISSING";
  }
  if (command == "DEL") {
    const korvo::PeerHandle peer = co_await cache.remove(id, std::move(stop));
    co_return peer ? "DELETED" : "MISSING";
  }
  co_return "ERROR unknown command " + std::string(command);
}

// The answer within the service's deadline, whatever happens to the cache meanwhile.
korvo::Task<std::string> answer_in_time(const Service& service, const std::string& line) {
  auto answer_line = [&](std::stop_token deadline) {
    return answer(service.cache, line, std::move(deadline));
  };
  try {
    co_return co_await korvo::with_timeout(service.deadline, answer_line);
  } catch (const korvo::TimedOut&) {
    co_return "TIMEOUT";
  } catch (const korvo::CacheFailure& failure) {
    co_return "ERROR " + std::string(failure.what());
  }
}

// One connection, one request at a time. `stop` is the connection group's: it ends the wait for
// the next request (with OperationCancelled, which is no failure for the group), never an answer.
korvo::Task<void> serve_connection(Service& service, net::TcpStream connection,
                                   std::stop_token stop) {
  try {
    for (;;) {
      const std::optional<std::string> line = co_await connection.read_line(stop);
      if (!line) co_return;  // the client closed its side
      service.requests_read.fetch_add(1, std::memory_order_relaxed);
      const std::string reply = co_await answer_in_time(service, *line);
      co_await connection.write_all(reply + "\n");
    }
  } catch (const net::NetError&) {
    // The client reset the connection or sent a line too long to read: this connection ends.
  }
}

// Accepts connections until `stop`, each served by a task of its own, then stops them and waits
// until every one has answered what it read.
korvo::Task<void> serve(Service& service, tcp::endpoint address, std::stop_token stop) {
  net::TcpListener listener = co_await net::listen(address);
  std::cout << "listening on " << listener.local_endpoint() << '\n' << std::flush;
  korvo::TaskGroup connections;
  std::exception_ptr failure;  // of the accept loop, raised once the connections are joined
  try {
    for (;;) {
      net::TcpStream connection = co_await listener.accept(stop);
      connections.spawn(
          [&service, connection = std::move(connection)](std::stop_token member) mutable {
            return serve_connection(service, std::move(connection), std::move(member));
          });
    }
  } catch (const korvo::OperationCancelled&) {
    // Stopped: accept no more.
  } catch (...) {
    failure = std::current_exception();
  }
  connections.request_stop();
  co_await connections.join();
  if (failure) std::rethrow_exception(failure);
}

korvo::Task<void> run(const Options& options) {
  Cache cache = co_await open_cache(options.cache_url);
  Service service{std::move(cache), options.deadline};
  // Whichever ends first stops the other. The signal wait starts first, ahead of the listener on
  // the runtime's I/O thread, so SIGINT and SIGTERM are caught once "listening on" is out.
  const std::vector<int> signals{SIGINT, SIGTERM};
  auto signalled = [&signals](std::stop_token stop) {
    return net::wait_for_signal(signals, std::move(stop));
  };
  auto serving = [&](std::stop_token stop) {
    return serve(service, options.listen, std::move(stop));
  };
  co_await korvo::when_any(signalled, serving);
  std::cout << "stopped after " << service.requests_read.load() << " requests\n";
}

std::optional<Options> parse_options(std::span<char* const> arguments) {
  Options options;
  auto take = [&options](std::string_view name, std::string_view value) {
    if (name == "--listen") {
      const auto address = parse_endpoint(value);
      if (address) options.listen = *address;
      return address.has_value();
    }
    if (name == "--cache") {
      options.cache_url = value;
      return true;
    }
    if (name == "--deadline-ms") {
      const auto milliseconds = parse_number<unsigned>(value);
      if (milliseconds) options.deadline = std::chrono::milliseconds(*milliseconds);
      return milliseconds.has_value();
    }
    return false;
  };
  if (!take_options(arguments, take)) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options =
      parse_options(std::span<char* const>(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (!options) {
    std::cerr << "usage: peer_service [--listen HOST:PORT] [--cache URL] [--deadline-ms N]\n"
                 "  defaults: --listen 127.0.0.1:0 (any free port), the in-memory cache, 50 ms\n";
    return 2;
  }
  auto runtime = korvo::Runtime::build();
  if (!runtime) {
    std::cerr << "peer_service: cannot start the runtime: " << runtime.error().message() << '\n';
    return 1;
  }
  try {
    (*runtime)->block_on(run(*options));
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "peer_service: " << error.what() << '\n';
    return 1;
  }
}
