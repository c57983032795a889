/*
 * Checks the id text built from a peer index, then runs insert, read and remove tasks against one
 * in-memory cache. Each task must finish on an executor of its own before the next step, so the
 * cache can be inspected in between. Handle identity and reference counts show whether a task
 * kept, replaced or dropped a record.
 */
#include "peer_tasks.hpp"

#include <gtest/gtest.h>

#include "manual_executor.hpp"

namespace peerdrill {
namespace {

using korvo::testing::ManualExecutor;
using korvo::testing::Started;

TEST(PeerId, IsThePrefixAndThePlainDecimalIndex) {
  struct Case {
    std::int32_t index;
    const char* id;
  };
  for (const auto& [index, id] :
       {Case{0, "mock_0"}, Case{10, "mock_10"}, Case{999999, "mock_999999"}, Case{-7, "mock_-7"},
        Case{2147483647, "mock_2147483647"}}) {
    EXPECT_EQ(peer_id(index), id);
  }
}

// Returns void because ASSERT_TRUE needs that; a failed assertion leaves this helper but not the
// calling test.
void run_to_end(Task<void> task) {
  ManualExecutor executor;
  Started<void> started(executor, std::move(task));
  ASSERT_TRUE(started.done());
  started.result();
}

TEST(PeerTasks, EachDoesItsOneOperationAndMissingPeersAreNoError) {
  auto created = [] {
    ManualExecutor executor;
    Started<std::expected<HashMapCache, korvo::CacheError>> started(
        executor, HashMapCache::create(1, 60, std::nullopt));
    return *started.result();
  }();
  HashMapCache cache = created;
  run_to_end(read_peer(cache, 3));
  run_to_end(remove_peer(cache, 3));

  run_to_end(insert_peer(cache, 3));
  auto fetch = [&](std::string id) {
    ManualExecutor executor;
    Started<korvo::PeerHandle> started(executor, cache.get(id));
    return started.result();
  };
  korvo::PeerHandle stored = fetch("mock_3");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(fetch("mock_4"), nullptr);

  run_to_end(read_peer(cache, 3));
  EXPECT_EQ(fetch("mock_3"), stored);
  // The two owners are `stored` and the cache's entry; the handle fetched on the line above is
  // already gone.
  EXPECT_EQ(stored.use_count(), 2) << "a read task kept or copied the record";

  run_to_end(insert_peer(cache, 3));
  EXPECT_NE(fetch("mock_3"), stored);
  EXPECT_EQ(stored.use_count(), 1) << "the replaced record is still held by the cache";

  run_to_end(remove_peer(cache, 3));
  EXPECT_EQ(fetch("mock_3"), nullptr);
}

}  // namespace
}  // namespace peerdrill
