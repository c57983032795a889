// Loads a peer_service and checks every answer: C connections at once, each sending N requests
// one at a time, PUT, GET and DEL of an id of its own in turn, which must be answered OK, FOUND
// and DELETED. Prints one line, "answered A of R requests, W wrong, P per second", and exits 1 on
// a wrong answer (each is reported on standard error, and ends its connection).
//
// A connection that the service closes ends early without counting as wrong: the service was
// stopped, and a request it had not read yet goes unanswered.
//
//   load_client --connect HOST:PORT [--connections C] [--requests N]

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <iomanip>
#include <iostream>
#include <korvo/net/net_error.hpp>
#include <korvo/net/stream.hpp>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/runtime.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_line.hpp"

namespace {

namespace net = korvo::net;
using tcp = boost::asio::ip::tcp;

struct Options {
  tcp::endpoint service;
  std::size_t connections = 8;
  std::uint64_t requests = 30000;  // per connection
};

struct Step {
  std::string_view command;
  std::string_view expected;
};
constexpr std::array<Step, 3> kSteps{{{"PUT", "OK"}, {"GET", "FOUND"}, {"DEL", "DELETED"}}};

struct Tally {
  std::uint64_t answered = 0;
  std::uint64_t wrong = 0;
};

korvo::Task<Tally> drive_connection(tcp::endpoint service, std::size_t connection,
                                    std::uint64_t requests) {
  net::TcpStream stream = co_await net::connect(service);
  Tally tally;
  try {
    for (std::uint64_t index = 0; index < requests; ++index) {
      const Step& step = kSteps.at(index % kSteps.size());
      const std::string id = std::to_string(connection) + "-" + std::to_string(index / 3);
      const std::string request = std::string(step.command) + " " + id;
      co_await stream.write_all(request + "\n");
      const std::optional<std::string> reply = co_await stream.read_line();
      if (!reply) break;  // the service stopped
      ++tally.answered;
      if (*reply != step.expected) {
        std::cerr << request + ": answered \"" + *reply + "\", expected \"" +
                         std::string(step.expected) + "\"\n";
        ++tally.wrong;
        break;
      }
    }
  } catch (const net::NetError&) {
    // The service stopped, and its close reset the connection.
  }
  co_return tally;
}

korvo::Task<Tally> drive(const Options& options) {
  std::vector<korvo::JoinHandle<Tally>> connections;
  connections.reserve(options.connections);
  for (std::size_t connection = 0; connection < options.connections; ++connection) {
    connections.push_back(
        korvo::spawn(drive_connection(options.service, connection, options.requests)));
  }
  const std::vector<std::expected<Tally, std::exception_ptr>> outcomes =
      co_await korvo::join_all(std::move(connections));
  Tally total;
  for (const std::expected<Tally, std::exception_ptr>& outcome : outcomes) {
    if (!outcome) std::rethrow_exception(outcome.error());  // could not connect
    total.answered += outcome->answered;
    total.wrong += outcome->wrong;
  }
  co_return total;
}

std::optional<Options> parse_options(std::span<char* const> arguments) {
  Options options;
  std::optional<tcp::endpoint> service;  // required
  auto take = [&](std::string_view name, std::string_view value) {
    if (name == "--connect") {
      service = parse_endpoint(value);
      return service.has_value();
    }
    if (name == "--connections") {
      const auto connections = parse_number<std::size_t>(value);
      if (connections) options.connections = *connections;
      return connections.has_value();
    }
    if (name == "--requests") {
      const auto requests = parse_number<std::uint64_t>(value);
      if (requests) options.requests = *requests;
      return requests.has_value();
    }
    return false;
  };
  if (!take_options(arguments, take) || !service) return std::nullopt;
  options.service = *service;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options =
      parse_options(std::span<char* const>(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (!options) {
    std::cerr << "usage: load_client --connect HOST:PORT [--connections C] [--requests N]\n"
                 "  defaults: 8 connections, 30000 requests each\n";
    return 2;
  }
  // Failures are reported here, once, rather than by each task that failed as well.
  auto runtime =
      korvo::Runtime::build(korvo::default_worker_count(), korvo::TaskFailureReports::kNone);
  if (!runtime) {
    std::cerr << "load_client: cannot start the runtime: " << runtime.error().message() << '\n';
    return 1;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    const Tally tally = (*runtime)->block_on(drive(*options));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const std::uint64_t requests = options->connections * options->requests;
    std::cout << "answered " << tally.answered << " of " << requests << " requests, " << tally.wrong
              << " wrong, " << std::fixed << std::setprecision(0)
              << static_cast<double>(tally.answered) / elapsed.count() << " per second\n";
    return tally.wrong == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "load_client: " << error.what() << '\n';
    return 1;
  }
}
