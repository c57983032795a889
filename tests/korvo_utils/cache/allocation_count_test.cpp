// Allocation counts of the per-peer work and of a spawn, measured by replacing the global operator
// new in this test binary alone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <korvo/cache/any_peer_cache.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/cache/redis/peer_codec.hpp>
#include <korvo/runtime/runtime.hpp>
#include <new>

#include "manual_executor.hpp"
#include "wait_until.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Blocks start on cache lines, as mimalloc's blocks of whole lines do, so that task frames keep
// their plain allocation and each counts once.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::aligned_alloc(64, size == 0 ? 64 : (size + 63) / 64 * 64)) {
    return memory;
  }
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
// Arrays (a byte string's storage) are counted as one allocation each as well. Without these,
// the standard library's array new forwards to the one above, but AddressSanitizer's own takes
// its place and goes round the count.
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  if (void* memory = std::aligned_alloc(align, (size + align - 1) / align * align)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}

namespace korvo {
namespace {

template <class Work>
long allocations_of(Work&& work) {
  const long before = allocations.load();
  work();
  return allocations.load() - before;
}

TEST(AllocationCount, ARecordIsFourAllocations) {
  PeerHandle peer;
  EXPECT_EQ(allocations_of([&] { peer = CachedPeer::create(); }), 4);
  // The copy is what is measured.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  EXPECT_EQ(allocations_of([&] { PeerHandle shared = peer; }), 0) << "sharing copies nothing";
}

// A record read back is made as a new one is, plus the storage of each non-empty byte string.
TEST(AllocationCount, ADecodedRecordIsFourAllocationsAndOnePerByteString) {
  const std::string fresh = redis::encode_peer(*CachedPeer::create());
  PeerFields fields;
  fields.pk = ByteString("pk");
  fields.guid = ByteString("guid");
  fields.auth_token = OptionalByteString("token");
  fields.session_id.emplace();
  const std::string filled = redis::encode_peer(
      CachedPeer(std::make_shared<Bytes32>(), std::make_shared<Instant>(),
                 std::make_shared<GuardedInstant>(Instant{}), std::move(fields)));
  std::expected<PeerHandle, CacheError> peer;
  EXPECT_EQ(allocations_of([&] { peer = redis::decode_peer(fresh); }), 4);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(allocations_of([&] { peer = redis::decode_peer(filled); }), 4 + 3);
  ASSERT_TRUE(peer.has_value());
}

// Each cache call allocates its operation object and nothing else once the map has room; the
// waiter node of a contended call lives in that object too.
TEST(AllocationCount, ACacheOperationIsOneAllocation) {
  testing::ManualExecutor executor;
  auto run = [&](auto task) { testing::Started started(executor, std::move(task)); };
  auto created = [&] {
    testing::Started started(executor, HashMapCache::create(1, 60, std::nullopt));
    return *started.result();
  }();
  const PeerHandle peer = CachedPeer::create();
  run(created.insert("mock_0", peer));  // first insert sizes the map
  std::string id = "mock_1";            // short ids need no heap storage
  EXPECT_EQ(allocations_of([&] { run(created.insert(std::move(id), peer)); }), 1);
  EXPECT_EQ(allocations_of([&] { run(created.get("mock_1")); }), 1);
  EXPECT_EQ(allocations_of([&] { run(created.remove("mock_1")); }), 1);
}

// The handle of a cache chosen at run time adds no allocation: an operation is the wrapped one's
// object alone, and a copy of the handle is a copy of the wrapped handle.
TEST(AllocationCount, AnErasedCacheOperationIsTheWrappedOnesAllocation) {
  testing::ManualExecutor executor;
  auto run = [&](auto task) { testing::Started started(executor, std::move(task)); };
  auto erased = [&] {
    testing::Started started(executor, open_peer_cache("hashmap", 1, 60));
    return *started.result();
  }();
  const PeerHandle peer = CachedPeer::create();
  run(erased.insert("mock_0", peer));
  std::string id = "mock_1";
  EXPECT_EQ(allocations_of([&] { run(erased.insert(std::move(id), peer)); }), 1);
  EXPECT_EQ(allocations_of([&] { run(erased.get("mock_1")); }), 1);
  EXPECT_EQ(allocations_of([&] { run(erased.remove("mock_1")); }), 1);
  // The copy is what is measured.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
  EXPECT_EQ(allocations_of([&] { const AnyPeerCache copy = erased; }), 0);
}

Task<void> nothing() {
  co_return;
}
Task<int> seven() {
  co_return 7;
}

// A spawn is its task's frame and its join cell, whatever the task yields: a typed task's value
// waits in its cell, with no allocation of its own. Spawned from a thread outside the pool, whose
// spawns go through the injection queue with none either.
TEST(AllocationCount, ASpawnIsItsFrameAndItsJoinCell) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  JoinHandle<> warm_up = (*runtime)->spawn(nothing());  // the worker's start allocates
  ASSERT_TRUE(testing::wait_until([&] { return warm_up.is_finished(); }));
  JoinHandle<> none;
  JoinHandle<int> value;
  EXPECT_EQ(allocations_of([&] { none = (*runtime)->spawn(nothing()); }), 2);
  EXPECT_EQ(allocations_of([&] { value = (*runtime)->spawn(seven()); }), 2);
  ASSERT_TRUE(testing::wait_until([&] { return none.is_finished() && value.is_finished(); }));
}

}  // namespace
}  // namespace korvo
