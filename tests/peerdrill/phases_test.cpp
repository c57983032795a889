/*
 * Runs phases through `run_phases` on a two-worker runtime with 3000 peers, then checks what they
 * leave in the cache and which lines they write. The fixture looks at stored records through weak
 * pointers, so a test can tell whether a phase kept, replaced or destroyed them. The built-in
 * phases run in order on one cache, later checks building on the records left by earlier phases,
 * while made-up phases exercise the runner itself.
 */
#include "phases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <korvo/runtime/runtime.hpp>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "report.hpp"

namespace peerdrill {
namespace {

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

  std::vector<std::string> run(std::span<const Phase> phases) {
    std::vector<std::string> lines;
    // SetUp has made the cache, or the test has stopped there.
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access)
    runtime_->block_on(run_phases(*cache_, kPeers, phases,
                                  [&](std::string_view line) { lines.emplace_back(line); }));
    return lines;
  }

  // Holds no record alive: the handle from `get` is gone after its statement, and an absent peer
  // gives an empty weak pointer, which `live` does not count.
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

  // Declared before the cache, so it is destroyed after it.
  std::unique_ptr<korvo::Runtime> runtime_;
  std::optional<HashMapCache> cache_;
};

TEST_F(PhasesTest, EachPhaseLeavesTheCacheAsExpected) {
  const std::span<const Phase> all(kPhases);
  run(all.subspan(0, 1));  // insert
  auto inserted = stored_records();
  EXPECT_EQ(live(inserted), static_cast<std::size_t>(kPeers));

  run(all.subspan(1, 2));  // read, read pk
  auto after_reads = stored_records();
  for (std::int32_t i = 0; i < kPeers; ++i) {
    // Compares addresses, not contents, so a read that stored a fresh copy would fail here.
    ASSERT_EQ(after_reads[static_cast<std::size_t>(i)].lock(),
              inserted[static_cast<std::size_t>(i)].lock());
  }

  // Each of the two phases needs its own snapshot, as phase 3 has already replaced the records
  // that were there before phase 4.
  for (std::size_t set_phase : {3U, 4U}) {
    const auto before = stored_records();
    run(all.subspan(set_phase, 1));
    // Nobody held the replaced records, so each insert destroyed the one it displaced.
    EXPECT_EQ(live(before), 0U) << kPhases[set_phase].start_line;
    EXPECT_EQ(live(stored_records()), static_cast<std::size_t>(kPeers));
  }

  const auto before_remove = stored_records();
  run(all.subspan(5, 1));
  EXPECT_EQ(live(before_remove), 0U);
  EXPECT_EQ(live(stored_records()), 0U);
}

// Global because a phase's task function receives only the cache and an index, and atomic because
// two workers run the tasks. Nothing resets the counts.
std::vector<std::atomic<int>> seen_indices(kPeers);

Task<void> count_index(HashMapCache, std::int32_t index) {
  seen_indices[static_cast<std::size_t>(index)].fetch_add(1);
  co_return;
}

// The `co_return` makes this a coroutine, so the exception is raised inside the task and not at
// the call that creates it.
Task<void> fail_sometimes(HashMapCache, std::int32_t index) {
  if (index % 1000 == 0) throw std::runtime_error("peer " + std::to_string(index) + " failed");
  co_return;
}

// Every index is given exactly once, a failing kind of task does not stop the run, and the lines
// are written in phase order with the counts filled in.
TEST_F(PhasesTest, GivesEveryIndexOnceAndSurvivesFailingTasks) {
  const std::array<Phase, 3> phases = {{
      {"count {}", "count {} elapsed {}ms", count_index},
      {"fail {}", "fail {} elapsed {}ms", fail_sometimes},
      {"count again {}", "count again {} elapsed {}ms", count_index},
  }};
  ::testing::internal::CaptureStderr();
  const auto lines = run(phases);
  const std::string reports = ::testing::internal::GetCapturedStderr();

  // Two of the three phases count, once per index each, hence 2.
  for (const auto& seen : seen_indices) ASSERT_EQ(seen.load(), 2);
  ASSERT_EQ(lines.size(), 6U);
  const std::vector<std::string> starts = {"count 3000", "fail 3000", "count again 3000"};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(lines[2 * i], starts[i]);
    EXPECT_TRUE(std::regex_match(lines[2 * i + 1], std::regex(starts[i] + " elapsed [0-9]+ms")))
        << lines[2 * i + 1];
  }
  // These are the multiples of 1000 below 3000, the indices for which `fail_sometimes` throws.
  for (int failed : {0, 1000, 2000}) {
    EXPECT_NE(reports.find("peer " + std::to_string(failed) + " failed\n"), std::string::npos)
        << reports;
  }
}

TEST(FillPlaceholders, FillsInOrderInPlainDecimal) {
  EXPECT_EQ(fill_placeholders("Remove {} peers elapsed {}ms", {1000000, 0}),
            "Remove 1000000 peers elapsed 0ms");
  // A value with no placeholder left to fill is ignored.
  EXPECT_EQ(fill_placeholders("no placeholder", {1}), "no placeholder");
}

}  // namespace
}  // namespace peerdrill
