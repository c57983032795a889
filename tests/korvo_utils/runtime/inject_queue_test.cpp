#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <korvo/runtime/detail/inject_queue.hpp>
#include <vector>

namespace korvo::detail {
namespace {

// Nodes are told apart by address; the queue never looks inside them.
struct Nodes {
  std::array<ScheduleNode, 300> all{};
  std::size_t index_of(const ScheduleNode* node) const {
    return static_cast<std::size_t>(node - all.data());
  }
};

void push_linked(InjectQueue& queue, Nodes& nodes, std::size_t first, std::size_t count) {
  NodeList list;
  for (std::size_t i = first; i < first + count; ++i) list.push_back(&nodes.all[i]);
  queue.push(list);
}

NodeChunk& push_chunk(InjectQueue& queue, Nodes& nodes, std::size_t first, std::size_t count,
                      std::uint32_t source = 0) {
  NodeChunk& chunk = queue.take_chunk();
  chunk.source = source;
  for (std::size_t i = 0; i < count; ++i) chunk.nodes[i] = &nodes.all[first + i];
  chunk.end = static_cast<std::uint32_t>(count);
  queue.push(chunk);
  return chunk;
}

// Linked nodes are 0-9 and 200-204; chunked ones 10-135 (a full chunk), 136-140 and 141-199.
// Every pop takes from one form only, each form comes out in the order it went in, the forms take
// turns while both hold nodes, and the queue reports empty exactly when all 270 are out.
TEST(InjectQueue, LinkedAndChunkedNodesEachKeepTheirOrderAndTakeTurns) {
  Nodes nodes;
  InjectQueue queue;
  push_linked(queue, nodes, 0, 10);
  push_chunk(queue, nodes, 10, NodeChunk::kCapacity);
  push_chunk(queue, nodes, 136, 5);
  push_chunk(queue, nodes, 141, 59);
  push_linked(queue, nodes, 200, 5);
  ASSERT_EQ(queue.size(), 205U);

  std::vector<std::size_t> linked;
  std::vector<std::size_t> chunked;
  int last_form = -1;
  bool turns_taken = true;
  std::array<ScheduleNode*, 4> out{};
  while (const std::size_t taken = queue.pop(out)) {
    const bool from_chunk = nodes.index_of(out[0]) >= 10 && nodes.index_of(out[0]) < 200;
    for (std::size_t i = 0; i < taken; ++i) {
      const std::size_t index = nodes.index_of(out[i]);
      EXPECT_EQ(index >= 10 && index < 200, from_chunk) << "one pop mixed the two forms";
      (from_chunk ? chunked : linked).push_back(index);
    }
    // Both forms hold nodes until the linked ones (15, three pops of at most 4 each time) run out.
    if (linked.size() < 15 && last_form == static_cast<int>(from_chunk)) turns_taken = false;
    last_form = static_cast<int>(from_chunk);
  }
  EXPECT_TRUE(turns_taken);
  EXPECT_TRUE(queue.empty());

  std::vector<std::size_t> expected_linked = {0, 1, 2,   3,   4,   5,   6,  7,
                                              8, 9, 200, 201, 202, 203, 204};
  EXPECT_EQ(linked, expected_linked);
  ASSERT_EQ(chunked.size(), 190U);
  for (std::size_t i = 0; i < chunked.size(); ++i) ASSERT_EQ(chunked[i], 10 + i);
}

// A chunk is taken from its front in parts; once emptied, and likewise an empty one pushed, it is
// the next chunk handed out, so the queue's chunk memory is that of its largest backlog. What it
// still holds when it goes is freed with it (the sanitizer presets report a leak otherwise).
TEST(InjectQueue, ChunksAreTakenInPartsAndReusedOnceEmpty) {
  Nodes nodes;
  InjectQueue queue;
  NodeChunk& first = push_chunk(queue, nodes, 0, 50);
  push_chunk(queue, nodes, 50, 7);
  std::array<ScheduleNode*, 20> out{};
  ASSERT_EQ(queue.pop(out), 20U);
  EXPECT_EQ(nodes.index_of(out[0]), 0U);
  ASSERT_EQ(queue.pop(out), 20U);
  EXPECT_EQ(nodes.index_of(out[0]), 20U);
  ASSERT_EQ(queue.pop(out), 10U);
  EXPECT_EQ(nodes.index_of(out[9]), 49U);
  EXPECT_EQ(&queue.take_chunk(), &first);

  NodeChunk& unused = queue.take_chunk();
  queue.push(unused);
  EXPECT_EQ(queue.size(), 7U);
  EXPECT_EQ(&queue.take_chunk(), &unused);
}

// Chunks of two sources interleave; taking one source's nodes takes its oldest chunk wherever it
// sits, unlinks it once empty (the last one too, so later pushes still queue behind the rest), and
// leaves the other source's chunks in their order.
TEST(InjectQueue, TakingOneSourcesNodesLeavesTheOthersInOrder) {
  Nodes nodes;
  InjectQueue queue;
  push_chunk(queue, nodes, 0, 3, 0);
  push_chunk(queue, nodes, 3, 3, 1);
  push_chunk(queue, nodes, 6, 3, 0);
  push_chunk(queue, nodes, 9, 3, 1);
  std::array<ScheduleNode*, 8> out{};
  ASSERT_EQ(queue.pop(out, 1), 3U);
  EXPECT_EQ(nodes.index_of(out[0]), 3U);
  ASSERT_EQ(queue.pop(out, 1), 3U);
  EXPECT_EQ(nodes.index_of(out[0]), 9U);
  EXPECT_EQ(queue.pop(out, 1), 0U);
  EXPECT_EQ(queue.pop(out, 2), 0U);
  push_chunk(queue, nodes, 12, 3, 1);

  std::vector<std::size_t> rest;
  while (const std::size_t taken = queue.pop(out)) {
    for (std::size_t i = 0; i < taken; ++i) rest.push_back(nodes.index_of(out[i]));
  }
  EXPECT_EQ(rest, (std::vector<std::size_t>{0, 1, 2, 6, 7, 8, 12, 13, 14}));
  EXPECT_TRUE(queue.empty());
}

}  // namespace
}  // namespace korvo::detail
