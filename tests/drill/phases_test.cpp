#include "phases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/runtime.hpp>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.hpp"
#include "run_phases.hpp"

namespace drill {
namespace {

using korvo::HashMapCache;

constexpr std::int32_t kPeers = 3000;

// The phase runner on a small peer count, against a real runtime.
class PhasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = korvo::Runtime::build(2);
    ASSERT_TRUE(built.has_value());
    runtime_ = std::move(*built);
    auto created = runtime_->block_on(HashMapCache::create(1, 60, std::nullopt));
    ASSERT_TRUE(created.has_value());
    cache_ = std::move(*created);
  }

  std::vector<std::string> run(std::span<const Phase<HashMapCache>> phases) {
    std::vector<std::string> lines;
    const LineWriter collect = [&](std::string_view line) { lines.emplace_back(line); };
    DiscardOutcomes discard;
    // SetUp has made the cache, or the test has stopped there.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    runtime_->block_on(run_phases(*cache_, kPeers, phases, collect, discard));
    return lines;
  }

  std::vector<std::weak_ptr<korvo::CachedPeer>> stored_records() {
    auto collect = [this]() -> Task<std::vector<std::weak_ptr<korvo::CachedPeer>>> {
      std::vector<std::weak_ptr<korvo::CachedPeer>> records;
      for (std::int32_t i = 0; i < kPeers; ++i)
        records.emplace_back(co_await cache_->get(PeerId(i).view()));
      co_return records;
    };
    return runtime_->block_on(collect());
  }

  static std::size_t live(const std::vector<std::weak_ptr<korvo::CachedPeer>>& records) {
    std::size_t count = 0;
    for (const auto& record : records) count += record.expired() ? 0U : 1U;
    return count;
  }

  std::unique_ptr<korvo::Runtime> runtime_;
  std::optional<HashMapCache> cache_;
};

TEST_F(PhasesTest, EachPhaseLeavesTheCacheAsExpected) {
  const std::span<const Phase<HashMapCache>> all(kPhases<HashMapCache>);
  run(all.subspan(0, 1));  // insert
  auto inserted = stored_records();
  EXPECT_EQ(live(inserted), static_cast<std::size_t>(kPeers));

  run(all.subspan(1, 2));  // read, read pk
  auto after_reads = stored_records();
  for (std::int32_t i = 0; i < kPeers; ++i) {
    ASSERT_EQ(after_reads[static_cast<std::size_t>(i)].lock(),
              inserted[static_cast<std::size_t>(i)].lock());
  }

  for (std::size_t set_phase : {3U, 4U}) {
    const auto before = stored_records();
    run(all.subspan(set_phase, 1));
    // Nobody held the replaced records, so each insert destroyed the one it displaced.
    EXPECT_EQ(live(before), 0U) << all[set_phase].label.start_line;
    EXPECT_EQ(live(stored_records()), static_cast<std::size_t>(kPeers));
  }

  const auto before_remove = stored_records();
  run(all.subspan(5, 1));
  EXPECT_EQ(live(before_remove), 0U);
  EXPECT_EQ(live(stored_records()), 0U);
}

std::vector<std::atomic<int>> seen_indices(kPeers);

Task<void> count_index(HashMapCache, std::int32_t index) {
  seen_indices[static_cast<std::size_t>(index)].fetch_add(1);
  co_return;
}

Task<void> fail_sometimes(HashMapCache, std::int32_t index) {
  if (index % 1000 == 0) throw std::runtime_error("peer " + std::to_string(index) + " failed");
  co_return;
}

// Every index is given exactly once, a failing kind of task does not stop the run, and the lines
// are written in phase order with the counts filled in.
TEST_F(PhasesTest, GivesEveryIndexOnceAndSurvivesFailingTasks) {
  const std::array<Phase<HashMapCache>, 3> phases = {{
      {{"count", "count {}", "count {} elapsed {}ms"}, count_index},
      {{"fail", "fail {}", "fail {} elapsed {}ms"}, fail_sometimes},
      {{"count again", "count again {}", "count again {} elapsed {}ms"}, count_index},
  }};
  ::testing::internal::CaptureStderr();
  const auto lines = run(phases);
  const std::string reports = ::testing::internal::GetCapturedStderr();

  for (const auto& seen : seen_indices) ASSERT_EQ(seen.load(), 2);
  ASSERT_EQ(lines.size(), 6U);
  const std::vector<std::string> starts = {"count 3000", "fail 3000", "count again 3000"};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(lines[2 * i], starts[i]);
    EXPECT_TRUE(std::regex_match(lines[2 * i + 1], std::regex(starts[i] + " elapsed [0-9]+ms")))
        << lines[2 * i + 1];
  }
  for (int failed : {0, 1000, 2000}) {
    EXPECT_NE(reports.find("peer " + std::to_string(failed) + " failed\n"), std::string::npos)
        << reports;
  }
}

Task<void> do_nothing(HashMapCache, std::int32_t /*index*/) {
  co_return;
}

// Records what a watch sees, in one list with the report lines, so that their order shows.
struct RecordingWatch {
  std::vector<std::string>& events;
  std::string_view stop_after;
  std::vector<std::size_t> failed_indices;

  void started(const PhaseLabel& phase) { events.push_back("started " + std::string(phase.name)); }
  void joined(const PhaseLabel& phase, std::span<const korvo::Outcome> outcomes) {
    events.push_back("joined " + std::string(phase.name));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i]) failed_indices.push_back(i);
    }
  }
  bool reported(const PhaseLabel& phase) {
    events.push_back("reported " + std::string(phase.name));
    return phase.name != stop_after;
  }
};

// The watch sees each phase start after its start line, its outcomes in index order before the end
// line, and the end line written; a false from `reported` ends the run after that phase.
TEST_F(PhasesTest, AWatchSeesEachPhaseAndCanStopTheRun) {
  const std::array<Phase<HashMapCache>, 3> phases = {{
      {{"count", "count {}", "count {} elapsed 0ms"}, do_nothing},
      {{"fail", "fail {}", "fail {} elapsed 0ms"}, fail_sometimes},
      {{"never", "never {}", "never {} elapsed 0ms"}, do_nothing},
  }};
  std::vector<std::string> events;
  const LineWriter record = [&](std::string_view line) {
    // The elapsed time varies; the order is what counts.
    events.push_back(std::regex_replace(std::string(line), std::regex("[0-9]+ms"), "ms"));
  };
  RecordingWatch watch{events, "fail", {}};
  ::testing::internal::CaptureStderr();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
  runtime_->block_on(run_phases(*cache_, kPeers, std::span(phases), record, watch));
  ::testing::internal::GetCapturedStderr();

  const std::vector<std::string> expected = {
      "count 3000", "started count", "joined count", "count 3000 elapsed ms", "reported count",
      "fail 3000",  "started fail",  "joined fail",  "fail 3000 elapsed ms",  "reported fail",
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(watch.failed_indices, (std::vector<std::size_t>{0, 1000, 2000}));
}

TEST(FillPlaceholders, FillsInOrderInPlainDecimal) {
  EXPECT_EQ(fill_placeholders("Remove {} peers elapsed {}ms", {1000000, 0}),
            "Remove 1000000 peers elapsed 0ms");
  EXPECT_EQ(fill_placeholders("no placeholder", {1}), "no placeholder");
}

}  // namespace
}  // namespace drill
