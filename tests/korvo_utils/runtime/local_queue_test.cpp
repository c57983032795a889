#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <korvo/runtime/detail/local_queue.hpp>
#include <span>
#include <thread>
#include <vector>

namespace korvo::detail {
namespace {

std::size_t index_of(const std::vector<ScheduleNode>& nodes, const ScheduleNode* node) {
  return static_cast<std::size_t>(node - nodes.data());
}

// Batches come from the head in order, are cut to the room given, and wrap around the ring.
TEST(LocalQueue, ABatchComesFromTheHeadInOrderAcrossTheWrap) {
  std::vector<ScheduleNode> nodes(400);
  LocalQueue queue;
  std::size_t pushed = 0;
  while (pushed < 200) ASSERT_TRUE(queue.push(&nodes[pushed++]));
  std::array<ScheduleNode*, 150> out{};
  ASSERT_EQ(queue.pop(out), 150U);
  while (pushed < 400) ASSERT_TRUE(queue.push(&nodes[pushed++]));  // the ring wraps

  std::size_t expected = 150;
  while (const std::uint32_t taken = queue.pop(out)) {
    for (std::uint32_t i = 0; i < taken; ++i) ASSERT_EQ(index_of(nodes, out[i]), expected++);
  }
  EXPECT_EQ(expected, 400U);
  EXPECT_EQ(queue.size(), 0U);
}

// The owner pushes while two thieves take, one node at a time and in batches of changing sizes, and
// the owner takes batches itself whenever the queue is full: every node is taken exactly once, and
// each taker sees the nodes in the order they were pushed.
TEST(LocalQueue, ConcurrentTakersClaimEveryNodeOnceAndInOrder) {
  constexpr std::size_t kNodes = 200'000;
  std::vector<ScheduleNode> nodes(kNodes);
  std::vector<std::atomic<int>> claims(kNodes);
  LocalQueue queue;
  std::atomic<bool> done{false};

  auto record = [&](std::vector<std::size_t>& seen, const ScheduleNode* node) {
    const std::size_t index = index_of(nodes, node);
    claims[index].fetch_add(1, std::memory_order_relaxed);
    seen.push_back(index);
  };
  std::vector<std::size_t> by_single;
  std::vector<std::size_t> by_batch;
  std::vector<std::size_t> by_owner;
  std::thread single([&] {
    while (!done.load(std::memory_order_acquire) || queue.size() != 0) {
      if (ScheduleNode* node = queue.pop()) record(by_single, node);
    }
  });
  std::thread batcher([&] {
    std::array<ScheduleNode*, 40> out{};
    std::size_t size = 1;
    while (!done.load(std::memory_order_acquire) || queue.size() != 0) {
      const std::uint32_t taken = queue.pop(std::span(out).first(size));
      for (std::uint32_t i = 0; i < taken; ++i) record(by_batch, out[i]);
      size = size % out.size() + 1;
    }
  });
  std::array<ScheduleNode*, 7> out{};
  for (std::size_t i = 0; i < kNodes; ++i) {
    while (!queue.push(&nodes[i])) {
      const std::uint32_t taken = queue.pop(out);
      for (std::uint32_t k = 0; k < taken; ++k) record(by_owner, out[k]);
    }
  }
  done.store(true, std::memory_order_release);
  single.join();
  batcher.join();

  for (std::size_t i = 0; i < kNodes; ++i) ASSERT_EQ(claims[i].load(), 1) << "node " << i;
  for (const auto* seen : {&by_single, &by_batch, &by_owner}) {
    for (std::size_t i = 1; i < seen->size(); ++i) ASSERT_LT((*seen)[i - 1], (*seen)[i]);
  }
}

}  // namespace
}  // namespace korvo::detail
