#pragma once
// The countdown of a `join_all`: the tasks of its list count themselves down as they end, and the
// last one resumes the joiner.

#include <algorithm>
#include <array>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <korvo/runtime/detail/join_cell.hpp>
#include <korvo/runtime/executor.hpp>

namespace korvo::detail {

struct JoinGroup;

// One share of a join group's countdown. Its address, in the join state of each task it counts,
// tells the task where to count itself down. Padded to two cache lines, so that the count has a
// line of its own wherever the shard starts: aligning it to a line would over-align the frame of
// `join_all`, which measured 18 MiB more peak memory in a million-task run under GCC 12.
struct JoinShard {
  std::atomic<std::size_t> remaining{0};
  JoinGroup* group = nullptr;
  std::array<std::byte, 128 - sizeof(std::atomic<std::size_t>) - sizeof(JoinGroup*)> padding{};

  // Counts `count` tasks down; the shard that empties counts the group down.
  void count_down(std::size_t count) noexcept;
};
static_assert(alignof(JoinShard) >= kJoinAddressAlignment,
              "a shard's address must not read as a join state or carry the wait tag");

// Lives in the frame of `join_all` while it waits. Each task counts itself down on one shard, and
// the shards count down the group as they empty: tasks spawned in a row go to one shard, and
// workers take tasks in runs of consecutive ones, so the workers that end them seldom write one
// line by turns, as they would with a single count.
struct JoinGroup {
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kRun = 8;  // consecutive tasks per shard before the next one

  static std::size_t shard_of(std::size_t index) noexcept { return index / kRun % kShards; }
  // How many of the tasks at indexes 0 .. count-1 count down on `shard`.
  static std::size_t tasks_of(std::size_t shard, std::size_t count) noexcept {
    constexpr std::size_t kCycle = kRun * kShards;
    const std::size_t rest = count % kCycle;
    const std::size_t start = shard * kRun;
    return count / kCycle * kRun + (rest > start ? std::min(rest - start, kRun) : 0);
  }

  std::array<JoinShard, kShards> shards;
  std::atomic<std::size_t> live_shards{0};
  ScheduleNode waiter;
  Executor* home = nullptr;

  // Readies the countdown for `count` tasks, each shard and the group holding one extra count for
  // the attach pass, so that nothing completes before the pass has set everything up.
  void start(std::coroutine_handle<> joiner, std::size_t count) noexcept;
  void shard_ended() noexcept {
    if (live_shards.fetch_sub(1, std::memory_order_acq_rel) == 1) home->post(waiter);
  }
};

}  // namespace korvo::detail
