#pragma once
// cachedrill's command line: [--cache URL] [--peers N] [--concurrency N] [--rate OPS] [--latency]
// [--json FILE] [--plot FILE.svg] [--help], each option with a value also as --name=value.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "phases.hpp"

namespace cachedrill {

struct Arguments {
  bool help = false;
  std::string cache_url = std::string(drill::kHashMapLabel);
  std::int32_t peer_count = drill::kPeerCount;
  std::int32_t concurrency = 0;  // 0 when not given: one task per peer
  std::int32_t rate = 0;         // 0 when not given: no schedule
  bool latency = false;
  std::string json_path;
  std::string plot_path;
};

// Reads the arguments after the program's name. An option given twice takes its last value. Fails
// with a message that names what is wrong: an unknown option, a stray argument, an option without
// its value (or --latency with one), a count (peers, concurrency, rate) that is not a whole number
// from 1 to 2147483647, or an empty file name. --help wins over whatever follows it.
std::expected<Arguments, std::string> parse_arguments(std::span<const std::string_view> arguments);

// The text of --help, without a final line feed.
std::string_view usage();

}  // namespace cachedrill
