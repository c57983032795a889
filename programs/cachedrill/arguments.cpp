/*
 * Turns the command line into an Arguments value or a one-line error message, and holds the help
 * text. parse_arguments walks the arguments from left to right, stops at the first error and
 * passes a peer count through parse_peer_count, whose message it returns unchanged. Nothing here
 * prints or exits: errors travel back as the unexpected side of the result. The cache URL is
 * stored without a look at its form.
 */
#include "arguments.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

namespace cachedrill {
namespace {

std::expected<std::int32_t, std::string> parse_peer_count(std::string_view text) {
  std::int32_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  // The end test rejects trailing characters, as in "12x". The error test is needed for empty
  // text, where from_chars stops at the end too but has read no digit.
  const bool whole_number =
      error != std::errc::invalid_argument && end == text.data() + text.size();
  if (!whole_number) {
    return std::unexpected("--peers needs a whole number, not '" + std::string(text) + "'");
  }
  // Digits too large for the type still count as a whole number, since from_chars consumes them
  // all: "2147483648" gets this range message, as do "0" and "-5".
  if (error == std::errc::result_out_of_range || count <= 0) {
    return std::unexpected("--peers must be from 1 to " +
                           std::to_string(std::numeric_limits<std::int32_t>::max()) + ", not '" +
                           std::string(text) + "'");
  }
  return count;
}

}  // namespace

std::expected<Arguments, std::string> parse_arguments(std::span<const std::string_view> arguments) {
  Arguments parsed;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string_view argument = arguments[at];
    // Help wins over whatever follows it, which is never checked; a bad argument before it has
    // already returned its error.
    if (argument == "--help" || argument == "-h") {
      parsed.help = true;
      return parsed;
    }
    // "--name=value" or "--name value".
    const std::size_t equals = argument.find('=');
    // Without an equals sign, find gives npos and substr keeps the whole argument.
    const std::string_view name = argument.substr(0, equals);
    if (name != "--cache" && name != "--peers") {
      if (argument.starts_with('-'))
        return std::unexpected("unknown option '" + std::string(name) + "'");
      return std::unexpected("unexpected argument '" + std::string(argument) + "'");
    }
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = argument.substr(equals + 1);
    } else if (at + 1 < arguments.size()) {
      // The increment consumes the value, so that the loop doesn't read it as an option next.
      value = arguments[++at];
    } else {
      return std::unexpected(std::string(name) + " needs a value");
    }
    if (name == "--cache") {
      // A repeated option overwrites the earlier value.
      parsed.cache_url = std::string(value);
    } else {
      auto count = parse_peer_count(value);
      if (!count) return std::unexpected(std::move(count).error());
      parsed.peer_count = *count;
    }
  }
  return parsed;
}

std::string_view usage() {
  // The view refers to a string literal, so it stays valid for the whole run. The peer limit is
  // spelled out here, while parse_peer_count takes it from numeric_limits: change both together.
  // The text ends without a newline.
  return R"(Usage: cachedrill [--cache URL] [--peers N]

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
  --cache URL  the cache to measure (default: hashmap):
                 hashmap                                      the in-memory hash-map cache
                 redis://[user[:password]@]host[:port][/db]   a Redis server over TCP
                 unix:///path/to/socket[?db=N]                a Redis server over a Unix socket
                 redis+cluster://host:port[,host:port...]     a Redis cluster
               Schemes are case-insensitive. TLS (rediss://) is not supported.
  --peers N    peers, and tasks per phase: a whole number from 1 to 2147483647 (default: 1000000)
  --help       shows this text

While standard error is a terminal, it shows the progress of the phase under way. When operations
of a phase fail, standard error says how many and gives the first one's error; the run goes on
with the next phase unless every operation of the phase failed, and then stops there.

Exit status:
  0    the run is complete and no operation failed
  1    the cache could not be opened, or operations failed
  2    the command line is wrong: an unknown option, a bad peer count, a cache URL of no known kind
  101  a fatal error: the runtime could not be built, standard output could not be written, or
       memory ran out)";
}

}  // namespace cachedrill
