#include "run_json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "phases.hpp"

namespace cachedrill {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Results of the six phases, each of 1000 operations of 1 to 1000 us, in `elapsed` each.
std::vector<PhaseResult> six_phases(std::chrono::steady_clock::duration elapsed) {
  std::vector<PhaseResult> phases;
  for (const drill::PhasePlan& plan : drill::kBenchmarkPhases) {
    PhaseResult& phase = phases.emplace_back();
    phase.name = plan.label.name;
    phase.elapsed = elapsed;
    phase.operations = 1000;
    phase.failed = 7;
    phase.latency.emplace();
    for (int us = 1; us <= 1000; ++us) phase.latency->record(microseconds(us));
  }
  return phases;
}

DrillSettings settings_of(std::string url, std::int32_t concurrency, std::int32_t rate) {
  DrillSettings settings;
  settings.cache_url = std::move(url);
  settings.peer_count = 1000;
  settings.concurrency = concurrency;
  settings.rate = rate;
  return settings;
}

TEST(RunJson, HoldsTheRunAndEachPhaseWithItsLatencies) {
  const std::string text =
      run_json("redis", settings_of("redis://drill:hunter2@127.0.0.1:6379/1", 64, 5000),
               six_phases(milliseconds(250)));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  const boost::json::object run = boost::json::parse(text).as_object();
  EXPECT_EQ(run.size(), 6U);
  EXPECT_EQ(run.at("cache").as_string(), "redis");
  EXPECT_EQ(run.at("url").as_string(), "redis://drill@127.0.0.1:6379/1");
  EXPECT_EQ(run.at("peers").to_number<std::int64_t>(), 1000);
  EXPECT_EQ(run.at("concurrency").to_number<std::int64_t>(), 64);
  EXPECT_EQ(run.at("rate").to_number<std::int64_t>(), 5000);
  const boost::json::array& phases = run.at("phases").as_array();
  ASSERT_EQ(phases.size(), drill::kBenchmarkPhases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const boost::json::object& phase = phases[i].as_object();
    EXPECT_EQ(phase.size(), 6U);
    EXPECT_EQ(phase.at("name").as_string(), drill::kBenchmarkPhases[i].label.name);
    EXPECT_EQ(phase.at("elapsed_ms").to_number<std::int64_t>(), 250);
    EXPECT_EQ(phase.at("operations").to_number<std::int64_t>(), 1000);
    EXPECT_EQ(phase.at("failed").to_number<std::int64_t>(), 7);
    EXPECT_DOUBLE_EQ(phase.at("per_second").as_double(), 4000);
    const boost::json::object& latency = phase.at("latency_us").as_object();
    EXPECT_EQ(latency.size(), 5U);
    // To 3 significant digits, from the value up.
    EXPECT_NEAR(latency.at("p50").as_double(), 500, 0.5);
    EXPECT_NEAR(latency.at("p90").as_double(), 900, 0.9);
    EXPECT_NEAR(latency.at("p99").as_double(), 990, 0.99);
    EXPECT_NEAR(latency.at("p99.9").as_double(), 999, 0.999);
    EXPECT_DOUBLE_EQ(latency.at("max").as_double(), 1000);
  }
}

// Options not given are null; phases that did not run are not there; a phase shorter than the
// clock's tick still has a finite rate.
TEST(RunJson, OptionsNotGivenAreNullAndOnlyPhasesThatRanAppear) {
  std::vector<PhaseResult> phases = six_phases(std::chrono::steady_clock::duration(0));
  phases.resize(2);
  const boost::json::object run =
      boost::json::parse(run_json("hashmap", settings_of("hashmap", 0, 0), phases)).as_object();
  EXPECT_EQ(run.at("url").as_string(), "hashmap");
  EXPECT_TRUE(run.at("concurrency").is_null());
  EXPECT_TRUE(run.at("rate").is_null());
  ASSERT_EQ(run.at("phases").as_array().size(), 2U);
  const boost::json::object& read = run.at("phases").as_array()[1].as_object();
  EXPECT_EQ(read.at("name").as_string(), "Read");
  EXPECT_EQ(read.at("elapsed_ms").to_number<std::int64_t>(), 0);
  EXPECT_GT(read.at("per_second").as_double(), 0);
}

}  // namespace
}  // namespace cachedrill
