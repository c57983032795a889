#include "peer_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <korvo/cache/hashmap/hash_map_cache.hpp>

#include "flaky_cache.hpp"
#include "manual_executor.hpp"
#include "phases.hpp"

namespace drill {
namespace {

using korvo::HashMapCache;
using korvo::testing::FlakyCache;
using korvo::testing::run_now;

TEST(PeerId, IsThePrefixAndThePlainDecimalIndex) {
  struct Case {
    std::int32_t index;
    const char* id;
  };
  for (const auto& [index, id] :
       {Case{0, "mock_0"}, Case{10, "mock_10"}, Case{999999, "mock_999999"}, Case{-7, "mock_-7"},
        Case{2147483647, "mock_2147483647"}, Case{-2147483647 - 1, "mock_-2147483648"}}) {
    EXPECT_EQ(PeerId(index).view(), id);
  }
}

TEST(PeerTasks, EachDoesItsOneOperationAndMissingPeersAreNoError) {
  HashMapCache cache = *run_now(HashMapCache::create(1, 60, std::nullopt));
  run_now(read_peer(cache, 3));
  run_now(remove_peer(cache, 3));

  run_now(insert_peer(cache, 3));
  auto fetch = [&](const std::string& id) { return run_now(cache.get(id)); };
  korvo::PeerHandle stored = fetch("mock_3");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(fetch("mock_4"), nullptr);

  run_now(read_peer(cache, 3));
  EXPECT_EQ(fetch("mock_3"), stored);
  EXPECT_EQ(stored.use_count(), 2) << "a read task kept or copied the record";

  run_now(insert_peer(cache, 3));
  EXPECT_NE(fetch("mock_3"), stored);
  EXPECT_EQ(stored.use_count(), 1) << "the replaced record is still held by the cache";

  run_now(remove_peer(cache, 3));
  EXPECT_EQ(fetch("mock_3"), nullptr);
}

struct TestTally {
  static void operation_done() noexcept { done.fetch_add(1); }
  static inline std::atomic<int> done{0};
};

// A cache operation that throws ends its task with that exception, and the tally counts every
// operation that completed, failed ones too.
TEST(PeerTasks, AFailedOperationEndsTheTaskAndIsTallied) {
  const FlakyCache cache = *run_now(FlakyCache::create(1, 60, "2"));
  TestTally::done = 0;
  for (const PeerTask<FlakyCache> task :
       {insert_peer<FlakyCache, TestTally>, read_peer<FlakyCache, TestTally>,
        remove_peer<FlakyCache, TestTally>}) {
    EXPECT_THROW(run_now(task(cache, 4)), korvo::CacheFailure);
    EXPECT_NO_THROW(run_now(task(cache, 5)));
  }
  EXPECT_EQ(TestTally::done.load(), 6);
}

}  // namespace
}  // namespace drill
