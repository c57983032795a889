#include "arguments.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace cachedrill {
namespace {

using Expected = std::expected<Arguments, std::string>;

Expected settings(std::string cache_url, std::int32_t peer_count) {
  Arguments parsed;
  parsed.cache_url = std::move(cache_url);
  parsed.peer_count = peer_count;
  return parsed;
}
// The defaults, as `change` alters them.
template <class Change>
Expected given(Change change) {
  Arguments parsed;
  change(parsed);
  return parsed;
}
Expected help() {
  return given([](Arguments& parsed) { parsed.help = true; });
}
Expected refused(std::string message) {
  return std::unexpected(std::move(message));
}

// Readable on failure, and one comparison for every field.
std::string describe(const Expected& parsed) {
  if (!parsed) return "error \"" + parsed.error() + "\"";
  if (parsed->help) return "help";
  return "cache \"" + parsed->cache_url + "\", " + std::to_string(parsed->peer_count) +
         " peers, concurrency " + std::to_string(parsed->concurrency) + ", rate " +
         std::to_string(parsed->rate) + (parsed->latency ? ", latency" : "") + ", json \"" +
         parsed->json_path + "\", plot \"" + parsed->plot_path + "\"";
}

struct Case {
  const char* label;
  std::vector<std::string_view> arguments;
  Expected expected;
};

void PrintTo(const Case& row, std::ostream* out) {
  *out << row.label;
}

const Case cases[] = {
    {"NoArguments", {}, settings("hashmap", 1000000)},
    {"CacheAndPeers",
     {"--cache", "redis://127.0.0.1:6379/2", "--peers", "1000"},
     settings("redis://127.0.0.1:6379/2", 1000)},
    {"EqualsForms",
     {"--peers=7", "--cache=unix:///run/redis.sock"},
     settings("unix:///run/redis.sock", 7)},
    {"LastValueWins", {"--peers", "5", "--peers", "6"}, settings("hashmap", 6)},
    {"LargestPeerCount", {"--peers", "2147483647"}, settings("hashmap", 2147483647)},
    {"ValueMayLookLikeAnOption", {"--cache", "--peers"}, settings("--peers", 1000000)},
    {"ConcurrencyAndRate", {"--concurrency", "8", "--rate=5000"}, given([](Arguments& parsed) {
       parsed.concurrency = 8;
       parsed.rate = 5000;
     })},
    {"LargestConcurrencyAndRate",
     {"--concurrency=2147483647", "--rate", "2147483647"},
     given([](Arguments& parsed) {
       parsed.concurrency = 2147483647;
       parsed.rate = 2147483647;
     })},
    {"Latency", {"--latency"}, given([](Arguments& parsed) { parsed.latency = true; })},
    {"Files", {"--json", "run.json", "--plot=run.svg"}, given([](Arguments& parsed) {
       parsed.json_path = "run.json";
       parsed.plot_path = "run.svg";
     })},
    {"AllTogether",
     {"--latency", "--peers=9", "--concurrency", "3", "--json=r.json", "--rate", "40"},
     given([](Arguments& parsed) {
       parsed.latency = true;
       parsed.peer_count = 9;
       parsed.concurrency = 3;
       parsed.json_path = "r.json";
       parsed.rate = 40;
     })},
    {"Help", {"--help"}, help()},
    {"ShortHelp", {"-h"}, help()},
    {"HelpWinsOverWhatFollows", {"--help", "--bogus"}, help()},
    {"UnknownOption", {"--bogus"}, refused("unknown option '--bogus'")},
    {"UnknownOptionWithValue", {"--bogus=1"}, refused("unknown option '--bogus'")},
    {"ErrorBeforeHelp", {"--bogus", "--help"}, refused("unknown option '--bogus'")},
    {"StrayArgument", {"hashmap"}, refused("unexpected argument 'hashmap'")},
    {"CacheWithoutValue", {"--cache"}, refused("--cache needs a value")},
    {"PeersWithoutValue", {"--peers"}, refused("--peers needs a value")},
    {"ZeroPeers", {"--peers", "0"}, refused("--peers must be from 1 to 2147483647, not '0'")},
    {"NegativePeers", {"--peers", "-5"}, refused("--peers must be from 1 to 2147483647, not '-5'")},
    {"JunkPeers", {"--peers", "ten"}, refused("--peers needs a whole number, not 'ten'")},
    {"TrailingJunk", {"--peers=10k"}, refused("--peers needs a whole number, not '10k'")},
    {"PlusSign", {"--peers=+5"}, refused("--peers needs a whole number, not '+5'")},
    {"EmptyPeers", {"--peers="}, refused("--peers needs a whole number, not ''")},
    {"FractionalPeers", {"--peers", "1.5"}, refused("--peers needs a whole number, not '1.5'")},
    {"OverflowingPeers",
     {"--peers", "2147483648"},
     refused("--peers must be from 1 to 2147483647, not '2147483648'")},
    {"HugeNegativePeers",
     {"--peers", "-99999999999"},
     refused("--peers must be from 1 to 2147483647, not '-99999999999'")},
    {"LatencyTakesNoValue", {"--latency=yes"}, refused("--latency takes no value")},
    {"ZeroConcurrency",
     {"--concurrency", "0"},
     refused("--concurrency must be from 1 to 2147483647, not '0'")},
    {"NegativeRate", {"--rate=-3"}, refused("--rate must be from 1 to 2147483647, not '-3'")},
    {"OverflowingRate",
     {"--rate", "2147483648"},
     refused("--rate must be from 1 to 2147483647, not '2147483648'")},
    {"FractionalRate", {"--rate", "2.5"}, refused("--rate needs a whole number, not '2.5'")},
    {"JunkConcurrency",
     {"--concurrency", "many"},
     refused("--concurrency needs a whole number, not 'many'")},
    {"ConcurrencyWithoutValue", {"--concurrency"}, refused("--concurrency needs a value")},
    {"RateWithoutValue", {"--rate"}, refused("--rate needs a value")},
    {"JsonWithoutValue", {"--json"}, refused("--json needs a value")},
    {"EmptyJsonName", {"--json="}, refused("--json needs a file name")},
    {"EmptyPlotName", {"--plot", ""}, refused("--plot needs a file name")},
};

class CachedrillArguments : public ::testing::TestWithParam<Case> {};

TEST_P(CachedrillArguments, ParseAsTheTableSays) {
  const Case& row = GetParam();
  EXPECT_EQ(describe(parse_arguments(row.arguments)), describe(row.expected));
}

INSTANTIATE_TEST_SUITE_P(Rows, CachedrillArguments, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& param_info) {
                           return std::string(param_info.param.label);
                         });

}  // namespace
}  // namespace cachedrill
