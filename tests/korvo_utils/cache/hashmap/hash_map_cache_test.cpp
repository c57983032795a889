#include <gtest/gtest.h>

#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/cancelled.hpp>
#include <korvo/runtime/runtime.hpp>
#include <random>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "manual_executor.hpp"

namespace korvo {
namespace {

using testing::run_now;

HashMapCache new_cache(const std::optional<std::string>& url = std::nullopt) {
  auto created = run_now(HashMapCache::create(1, 60, url));
  EXPECT_TRUE(created.has_value());
  return *created;
}

TEST(HashMapCache, CreateIgnoresItsSettingsAndGivesAnEmptyCache) {
  for (const auto& url : {std::optional<std::string>(), std::optional<std::string>(""),
                          std::optional<std::string>("redis://elsewhere:6379")}) {
    HashMapCache cache = new_cache(url);
    EXPECT_EQ(run_now(cache.get("mock_0")), nullptr);
    EXPECT_EQ(run_now(cache.remove("mock_0")), nullptr);
  }
}

TEST(HashMapCache, GetSharesTheStoredRecordItself) {
  HashMapCache cache = new_cache();
  PeerHandle peer = CachedPeer::create();
  EXPECT_TRUE(run_now(cache.insert("mock_1", peer)));
  EXPECT_EQ(peer.use_count(), 2);  // the caller's and the map's

  PeerHandle fetched = run_now(cache.get("mock_1"));
  EXPECT_EQ(fetched.get(), peer.get());
  EXPECT_EQ(peer.use_count(), 3);
  PeerHandle again = run_now(cache.get("mock_1"));
  EXPECT_EQ(again.get(), peer.get());
}

TEST(HashMapCache, SecondInsertReplacesAndDestroysAnUnheldRecord) {
  HashMapCache cache = new_cache();
  std::weak_ptr<CachedPeer> first_observer;
  {
    PeerHandle first = CachedPeer::create();
    first_observer = first;
    run_now(cache.insert("mock_1", first));
  }
  PeerHandle held_before = run_now(cache.get("mock_1"));
  held_before.reset();
  ASSERT_FALSE(first_observer.expired());

  PeerHandle second = CachedPeer::create();
  run_now(cache.insert("mock_1", second));
  EXPECT_TRUE(first_observer.expired()) << "displaced record outlived the insert";
  EXPECT_EQ(run_now(cache.get("mock_1")), second);
  EXPECT_EQ(second.use_count(), 2);
}

TEST(HashMapCache, AHandleFetchedBeforeAReplacementStaysValid) {
  HashMapCache cache = new_cache();
  PeerHandle first = CachedPeer::create();
  run_now(cache.insert("mock_1", first));
  PeerHandle fetched = run_now(cache.get("mock_1"));
  const Instant point = *fetched->instant();
  first.reset();
  run_now(cache.insert("mock_1", CachedPeer::create()));
  EXPECT_EQ(fetched.use_count(), 1);
  EXPECT_EQ(*fetched->instant(), point);
}

TEST(HashMapCache, RemoveHandsOverTheMapsOwnReference) {
  HashMapCache cache = new_cache();
  std::weak_ptr<CachedPeer> observer;
  {
    PeerHandle peer = CachedPeer::create();
    observer = peer;
    run_now(cache.insert("mock_1", peer));
  }
  PeerHandle removed = run_now(cache.remove("mock_1"));
  EXPECT_EQ(removed.use_count(), 1);
  EXPECT_EQ(run_now(cache.get("mock_1")), nullptr);
  EXPECT_EQ(run_now(cache.remove("mock_1")), nullptr);
  removed.reset();
  EXPECT_TRUE(observer.expired());
}

TEST(HashMapCache, IdsAreExactByteStrings) {
  HashMapCache cache = new_cache();
  // The last two differ only past a NUL byte.
  const std::vector<std::string> ids = {
      "mock_1", "MOCK_1", "mock_01", "mock_1 ", "", "\xff", std::string("\xff\x00x", 3)};
  std::vector<PeerHandle> peers;
  for (const auto& id : ids) {
    peers.push_back(CachedPeer::create());
    run_now(cache.insert(id, peers.back()));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(run_now(cache.get(ids[i])), peers[i]) << i;
  }
}

TEST(HashMapCache, CopiesShareEverythingAndSeparateCachesNothing) {
  HashMapCache cache = new_cache();
  // The copy is what the test is about.
  HashMapCache copy = cache;  // NOLINT(performance-unnecessary-copy-initialization)
  HashMapCache other = new_cache();
  PeerHandle peer = CachedPeer::create();
  run_now(copy.insert("mock_1", peer));
  EXPECT_EQ(run_now(cache.get("mock_1")), peer);
  EXPECT_EQ(run_now(other.get("mock_1")), nullptr);
}

TEST(HashMapCache, ReleasingTheLastHandleFreesEntriesButNotHeldRecords) {
  std::weak_ptr<CachedPeer> unheld;
  PeerHandle held = CachedPeer::create();
  {
    HashMapCache cache = new_cache();
    PeerHandle peer = CachedPeer::create();
    unheld = peer;
    run_now(cache.insert("unheld", peer));
    run_now(cache.insert("held", held));
  }
  EXPECT_TRUE(unheld.expired());
  EXPECT_EQ(held.use_count(), 1);
}

// Oracle: a seeded random mix of operations against a plain std::unordered_map.
TEST(HashMapCache, MatchesAPlainMapOverARandomSequence) {
  HashMapCache cache = new_cache();
  std::unordered_map<std::string, PeerHandle> oracle;
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> pick_id(0, 199);
  std::uniform_int_distribution<int> pick_operation(0, 2);
  for (int step = 0; step < 20'000; ++step) {
    const std::string id = "mock_" + std::to_string(pick_id(random));
    switch (pick_operation(random)) {
      case 0: {
        PeerHandle peer = CachedPeer::create();
        ASSERT_TRUE(run_now(cache.insert(id, peer)));
        oracle[id] = peer;
        break;
      }
      case 1: {
        auto found = oracle.find(id);
        ASSERT_EQ(run_now(cache.get(id)), found == oracle.end() ? nullptr : found->second) << step;
        break;
      }
      default: {
        auto found = oracle.find(id);
        PeerHandle expected = found == oracle.end() ? nullptr : found->second;
        if (found != oracle.end()) oracle.erase(found);
        ASSERT_EQ(run_now(cache.remove(id)), expected) << step;
      }
    }
  }
}

// Many tasks on real threads: concurrent gets of one id each get their own handle, and inserts and
// removes of distinct ids do not disturb one another.
TEST(HashMapCache, ConcurrentOperationsFromManyTasks) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime.has_value());
  HashMapCache cache = new_cache();
  PeerHandle shared = CachedPeer::create();
  run_now(cache.insert("shared", shared));
  constexpr int kTasks = 2000;

  auto work = [](HashMapCache handle, PeerHandle expected, int index) -> Task<void> {
    PeerHandle fetched = co_await handle.get("shared");
    if (fetched != expected) throw std::runtime_error("get returned another record");
    const std::string id = "mock_" + std::to_string(index);
    PeerHandle own = CachedPeer::create();
    co_await handle.insert(id, own);
    // Awaited into locals: g++ 12 miscompiles a co_await inside an if's condition.
    const PeerHandle fetched_own = co_await handle.get(id);
    if (fetched_own != own) throw std::runtime_error("lost own insert");
    if (index % 2 != 0) co_return;
    const PeerHandle removed = co_await handle.remove(id);
    if (removed != own) throw std::runtime_error("remove returned another record");
  };
  auto top = [&]() -> Task<std::vector<Outcome>> {
    std::vector<JoinHandle<>> handles;
    for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(work(cache, shared, i)));
    co_return co_await join_all(std::move(handles));
  };
  for (const auto& outcome : (*runtime)->block_on(top())) EXPECT_TRUE(outcome.has_value());
  EXPECT_EQ(shared.use_count(), 2);
  for (int i = 0; i < kTasks; ++i) {
    const bool kept = run_now(cache.get("mock_" + std::to_string(i))) != nullptr;
    EXPECT_EQ(kept, i % 2 == 1) << i;
  }
}

// Tasks on both workers copy one handle at once, as std::shared_ptr allows: the instance lives on
// until its last handle goes, and goes exactly once. Many rounds, since the copies of two tasks
// meet in a bad order only now and then; ThreadSanitizer, which runs each copy far slower, sees
// the race between a release and the free in the first few.
TEST(HashMapCache, ConcurrentCopiesOfOneHandleKeepTheInstanceAlive) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value());
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 50;
#else
  constexpr int kRounds = 1000;
#endif
  constexpr int kTasks = 4;
  constexpr int kCopies = 20'000;

  auto copy_many = [](const HashMapCache* source) -> Task<void> {
    for (int i = 0; i < kCopies; ++i) {
      // The copy and its release are what the test is about.
      HashMapCache copy = *source;  // NOLINT(performance-unnecessary-copy-initialization)
    }
    co_return;
  };
  for (int round = 0; round < kRounds; ++round) {
    std::weak_ptr<CachedPeer> observer;
    {
      HashMapCache cache = new_cache();
      PeerHandle peer = CachedPeer::create();
      observer = peer;
      run_now(cache.insert("mock_1", peer));
      auto top = [&]() -> Task<std::vector<Outcome>> {
        std::vector<JoinHandle<>> handles;
        for (int i = 0; i < kTasks; ++i) handles.push_back(spawn(copy_many(&cache)));
        co_return co_await join_all(std::move(handles));
      };
      for (const auto& outcome : (*runtime)->block_on(top())) ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(run_now(cache.get("mock_1")), peer) << round;
    }
    ASSERT_TRUE(observer.expired()) << "the last handle left the instance alive in round " << round;
  }
}

// Each operation hands its stop token to the lock: one stopped before it starts throws and changes
// nothing, and one whose token is live but not stopped completes as usual.
TEST(HashMapCache, OperationsWithAStoppedTokenThrowAndChangeNothing) {
  HashMapCache cache = new_cache();
  const PeerHandle peer = CachedPeer::create();
  std::stop_source live;
  ASSERT_TRUE(run_now(cache.insert("mock_1", peer, live.get_token())));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_THROW(run_now(cache.get("mock_1", stopped.get_token())), OperationCancelled);
  EXPECT_THROW(run_now(cache.insert("mock_1", CachedPeer::create(), stopped.get_token())),
               OperationCancelled);
  EXPECT_THROW(run_now(cache.remove("mock_1", stopped.get_token())), OperationCancelled);
  EXPECT_EQ(run_now(cache.get("mock_1", live.get_token())), peer);
  EXPECT_EQ(run_now(cache.remove("mock_1", live.get_token())), peer);
}

}  // namespace
}  // namespace korvo
