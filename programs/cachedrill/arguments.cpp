#include "arguments.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

namespace cachedrill {
namespace {

constexpr std::array<std::string_view, 6> kOptionsWithValues = {
    "--cache", "--peers", "--concurrency", "--rate", "--json", "--plot"};

// A count that an option gives: peers, operations in flight, operations per second.
std::expected<std::int32_t, std::string> parse_count(std::string_view option,
                                                     std::string_view text) {
  std::int32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  const bool whole_number =
      error != std::errc::invalid_argument && end == text.data() + text.size();
  if (!whole_number) {
    return std::unexpected(std::string(option) + " needs a whole number, not '" +
                           std::string(text) + "'");
  }
  if (error == std::errc::result_out_of_range || count <= 0) {
    return std::unexpected(std::string(option) + " must be from 1 to " +
                           std::to_string(std::numeric_limits<std::int32_t>::max()) + ", not '" +
                           std::string(text) + "'");
  }
  return count;
}

std::expected<std::string, std::string> parse_file_name(std::string_view option,
                                                        std::string_view text) {
  if (text.empty()) return std::unexpected(std::string(option) + " needs a file name");
  return std::string(text);
}

// Stores `value` where `option` says, once it has been checked.
std::optional<std::string> apply(Arguments& parsed, std::string_view option,
                                 std::string_view value) {
  const auto store = [](auto& field, auto checked) -> std::optional<std::string> {
    if (!checked) return std::move(checked).error();
    field = *std::move(checked);
    return std::nullopt;
  };
  if (option == "--cache") {
    parsed.cache_url = std::string(value);
    return std::nullopt;
  }
  if (option == "--peers") return store(parsed.peer_count, parse_count(option, value));
  if (option == "--concurrency") return store(parsed.concurrency, parse_count(option, value));
  if (option == "--rate") return store(parsed.rate, parse_count(option, value));
  if (option == "--json") return store(parsed.json_path, parse_file_name(option, value));
  return store(parsed.plot_path, parse_file_name(option, value));
}

}  // namespace

std::expected<Arguments, std::string> parse_arguments(std::span<const std::string_view> arguments) {
  Arguments parsed;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    if (argument == "--help" || argument == "-h") {
      parsed.help = true;
      return parsed;
    }
    // "--name=value" or "--name value".
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(0, equals);
    if (name == "--latency") {
      if (equals != std::string_view::npos) return std::unexpected("--latency takes no value");
      parsed.latency = true;
      continue;
    }
    if (std::ranges::find(kOptionsWithValues, name) == kOptionsWithValues.end()) {
      if (argument.starts_with('-'))
        return std::unexpected("unknown option '" + std::string(name) + "'");
      return std::unexpected("unexpected argument '" + std::string(argument) + "'");
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (at + 1 < arguments.size()) {
      value = arguments[++at];
    } else {
      return std::unexpected(std::string(name) + " needs a value");
    }
    if (auto error = apply(parsed, name, value)) return std::unexpected(*std::move(error));
  }
  return parsed;
}

std::string_view usage() {
  return R"(Usage: cachedrill [--cache URL] [--peers N] [--concurrency N] [--rate OPS] [--latency]
                  [--json FILE] [--plot FILE.svg]

Measures how fast a peer cache serves N peers that N concurrent tasks use at once. Six timed
phases run one after the other; each spawns one task per peer id, mock_0 to mock_<N-1>, that does
one cache operation, and waits for all of them:
  Insert     stores a new record under each id
  Read       fetches each id's record
  Read pk    fetches each id's record again (named after the record's pk field)
  Set        stores a new record under each id, replacing the one there
  Set guid   does the same again (named after the record's guid field)
  Remove     takes each id's entry out of the cache
Standard output gets the report alone: "Start benchmark type: <kind of cache>", then for each
phase a start line and an end line with the phase's time in whole milliseconds.

Options:
  --cache URL        the cache to measure (default: hashmap):
                       hashmap                                      the in-memory hash-map cache
                       redis://[user[:password]@]host[:port][/db]   a Redis server over TCP
                       unix:///path/to/socket[?db=N]                a Redis server over a Unix socket
                       redis+cluster://host:port[,host:port...]     a Redis cluster
                     Schemes are case-insensitive. TLS (rediss://) is not supported.
  --peers N          peers, and operations per phase: a whole number from 1 to 2147483647
                     (default: 1000000)
  --concurrency N    at most N operations in flight at once: N tasks each do one operation after
                     the other, taking the next peer id as they go (default: one task per peer, all
                     at once)
  --rate OPS         open loop: the operations start on a fixed schedule of OPS per second, the
                     k-th at k/OPS seconds into the phase, whether or not those before it have
                     ended (within --concurrency, when given: an operation that finds no room
                     starts late); each one's latency counts from its scheduled start, so that a
                     stall shows in the percentiles rather than hiding in fewer operations
  --latency          under each phase's end line, the latency of its operations:
                       "<phase> latency us: p50 <v> p90 <v> p99 <v> p99.9 <v> max <v>"
  --json FILE        writes the run to FILE as JSON: the cache, its URL without the password, the
                     peers, concurrency and rate (null when not given), and per phase its name,
                     elapsed_ms, operations, failed, per_second and latency_us (p50, p90, p99,
                     p99.9, max)
  --plot FILE.svg    draws each phase's latency by percentile to FILE.svg: percentiles on a log
                     axis of nines (90, 99, 99.9, ...), latency on a log axis, a line per phase
  --help             shows this text

Latency is that of each operation, a failed one too, from its start (with --rate, its scheduled
start) to its end, kept in a histogram to 3 significant digits. It is recorded only when --latency,
--json or --plot asks for it.

While standard error is a terminal, it shows the progress of the phase under way. When operations
of a phase fail, standard error says how many and gives the first one's error; the run goes on
with the next phase unless every operation of the phase failed, and then stops there.

Exit status:
  0    the run is complete and no operation failed
  1    the cache could not be opened, operations failed, or the JSON or plot could not be written
  2    the command line is wrong: an unknown option, a bad count, a cache URL of no known kind
  101  a fatal error: the runtime could not be built, standard output could not be written, or
       memory ran out)";
}

}  // namespace cachedrill
