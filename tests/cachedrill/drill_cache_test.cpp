// The drill against a cache whose operations fail for some peers, or that cannot be opened.

#include "drill_cache.hpp"

#include <gtest/gtest.h>

#include <korvo/runtime/runtime.hpp>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "flaky_cache.hpp"
#include "progress.hpp"

namespace cachedrill {
namespace {

using korvo::testing::FlakyCache;

constexpr std::int32_t kPeers = 1000;

struct DrillRun {
  int status = -1;
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The settings of a drill of kPeers peers on a cache opened with `url`.
DrillSettings drill_of(const std::string& url) {
  DrillSettings settings;
  settings.cache_url = url;
  settings.peer_count = kPeers;
  return settings;
}

// The drill of a FlakyCache, on a runtime that reports no task failures itself, as cachedrill's
// does.
DrillRun drill(const DrillSettings& settings) {
  auto runtime = korvo::Runtime::build(2, korvo::TaskFailureReports::kNone);
  EXPECT_TRUE(runtime.has_value());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  DrillRun run;
  run.status = (*runtime)->block_on(drill_cache<FlakyCache>("flaky", settings));
  run.stderr_lines = lines_of(::testing::internal::GetCapturedStderr());
  run.stdout_lines = lines_of(::testing::internal::GetCapturedStdout());
  return run;
}

void expect_report(const std::vector<std::string>& lines, std::size_t phases) {
  ASSERT_EQ(lines.size(), 1 + 2 * phases);
  EXPECT_EQ(lines[0], "Start benchmark type: flaky");
  for (std::size_t i = 0; i < phases; ++i) {
    const std::string start = drill::fill_placeholders(drill::kBenchmarkPhases[i].label.start_line,
                                                       {static_cast<std::uint64_t>(kPeers)});
    EXPECT_EQ(lines[1 + 2 * i], start);
    EXPECT_TRUE(std::regex_match(lines[2 + 2 * i], std::regex(start + " elapsed [0-9]+ms")))
        << lines[2 + 2 * i];
  }
}

TEST(DrillCache, ACacheThatServesEverythingGivesTheFullReportAndStatusZero) {
  const DrillRun run = drill(drill_of("0"));
  EXPECT_EQ(run.status, 0);
  expect_report(run.stdout_lines, 6);
  EXPECT_EQ(run.stderr_lines, std::vector<std::string>{});
}

// One message per phase, after its end line, with the count and the lowest failed peer's error;
// every phase still runs, and the status says that operations failed. The same however the
// operations are issued: tasks of a bounded concurrency count their operations' failures
// themselves, and the lowest index among them is the first.
TEST(DrillCache, EachPhaseSaysHowManyOperationsFailedAndTheRunGoesOn) {
  struct Case {
    std::int32_t concurrency;
    std::int32_t rate;
  };
  for (const auto& [concurrency, rate] :
       {Case{0, 0}, Case{7, 0}, Case{0, 200'000}, Case{3, 200'000}, Case{1, 0}}) {
    DrillSettings settings = drill_of("10");
    settings.concurrency = concurrency;
    settings.rate = rate;
    const DrillRun run = drill(settings);
    EXPECT_EQ(run.status, 1);
    expect_report(run.stdout_lines, 6);
    std::vector<std::string> expected;
    for (const drill::PhasePlan& phase : drill::kBenchmarkPhases) {
      expected.push_back(std::string(phase.label.name) +
                         ": 100 of 1000 operations failed; first error: no reply for mock_0");
    }
    EXPECT_EQ(run.stderr_lines, expected) << concurrency << " at rate " << rate;
  }
}

// With --latency, each phase's end line is followed by its percentiles, the default report's lines
// otherwise unchanged.
TEST(DrillCache, LatencyLinesFollowEachEndLine) {
  DrillSettings settings = drill_of("0");
  settings.show_latency = true;
  const DrillRun run = drill(settings);
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(run.stdout_lines.size(), 1 + 3 * drill::kBenchmarkPhases.size());
  std::vector<std::string> without_latency = {run.stdout_lines[0]};
  const std::string value = "(0|[1-9][0-9]*)(\\.[0-9]+)?";
  for (std::size_t i = 0; i < drill::kBenchmarkPhases.size(); ++i) {
    without_latency.push_back(run.stdout_lines[1 + 3 * i]);
    without_latency.push_back(run.stdout_lines[2 + 3 * i]);
    const std::string& line = run.stdout_lines[3 + 3 * i];
    std::string pattern(drill::kBenchmarkPhases[i].label.name);
    pattern.append(" latency us:");
    for (const char* figure : {"p50", "p90", "p99", "p99.9", "max"}) {
      pattern.append(" ").append(figure).append(" ").append(value);
    }
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
  }
  expect_report(without_latency, 6);
}

// When every operation of a phase fails, the phases after it would measure the same failure: the
// run stops after that phase's end line, with or without a bound on concurrency.
TEST(DrillCache, APhaseInWhichEverythingFailedEndsTheRun) {
  for (const std::int32_t concurrency : {0, 5}) {
    DrillSettings settings = drill_of("1");
    settings.concurrency = concurrency;
    const DrillRun run = drill(settings);
    EXPECT_EQ(run.status, 1);
    expect_report(run.stdout_lines, 1);
    EXPECT_EQ(run.stderr_lines,
              std::vector<std::string>{
                  "Insert: 1000 of 1000 operations failed; first error: no reply for mock_0"})
        << concurrency;
  }
}

TEST(DrillCache, ACacheThatCannotBeOpenedEndsTheRunWithItsMessage) {
  const DrillRun run = drill(drill_of("refuse"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.stdout_lines, std::vector<std::string>{"Start benchmark type: flaky"});
  EXPECT_EQ(run.stderr_lines,
            std::vector<std::string>{"cachedrill: cannot open the cache: connection refused"});
}

// With the progress line, the tasks count their operations, failed ones too: the last phase's
// count is its peer count. The line is drawn at each phase's start and erased at its end.
TEST(DrillCache, WithProgressEveryOperationIsCountedAndTheLineErased) {
  DrillSettings with_progress = drill_of("10");
  with_progress.show_progress = true;
  const DrillRun run = drill(with_progress);
  EXPECT_EQ(run.status, 1);
  expect_report(run.stdout_lines, 6);
  EXPECT_EQ(CountedOperations::done.load(), static_cast<std::uint64_t>(kPeers));
  ASSERT_EQ(run.stderr_lines.size(), 6U);
  for (std::size_t i = 0; i < run.stderr_lines.size(); ++i) {
    const std::string& line = run.stderr_lines[i];
    const std::string name(drill::kBenchmarkPhases[i].label.name);
    EXPECT_TRUE(line.starts_with("\r" + name + ": 0/1000\x1b[K")) << line;
    EXPECT_TRUE(line.ends_with("\r\x1b[K" + name +
                               ": 100 of 1000 operations failed; first "
                               "error: no reply for mock_0"))
        << line;
  }
}

}  // namespace
}  // namespace cachedrill
