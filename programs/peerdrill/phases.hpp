#pragma once
// The timed phases of the benchmark. Each phase writes its start line, spawns one task per peer
// index from the calling (driving) thread, joins them all, discards their outcomes and writes its
// end line with the elapsed whole milliseconds. The measured time covers spawning, running and
// joining the tasks and releasing the outcomes; it excludes writing the phase's own lines.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "peer_tasks.hpp"

namespace peerdrill {

using PeerTask = Task<void> (*)(HashMapCache cache, std::int32_t index);

struct Phase {
  std::string_view start_line;  // "{}" stands for the peer count
  std::string_view end_line;    // "{}" for the peer count, then the elapsed milliseconds
  PeerTask task;
};

inline constexpr std::int32_t kPeerCount = 1'000'000;

// The report's first line, before the phases.
inline constexpr std::string_view kTypeLine = "Start benchmark type: hashmap";

inline constexpr std::array<Phase, 6> kPhases = {{
    {"Insert {} peers into cache", "Insert {} peers into cache elapsed {}ms", insert_peer},
    {"Read {} peers from cache", "Read {} peers from cache elapsed {}ms", read_peer},
    {"Read {} peers' pk field from cache", "Read {} peers' pk field from cache elapsed {}ms",
     read_peer},
    {"Set {} peers into cache", "Set {} peers into cache elapsed {}ms", insert_peer},
    {"Set {} peers' guid field into cache", "Set {} peers' guid field into cache elapsed {}ms",
     insert_peer},
    {"Remove {} peers", "Remove {} peers elapsed {}ms", remove_peer},
}};

using LineWriter = std::function<void(std::string_view line)>;

// Runs `phases` in order over the indices 0 .. peer_count - 1. Must be awaited on a thread that
// drives a runtime (block_on), since the tasks are spawned onto it.
Task<void> run_phases(HashMapCache cache, std::int32_t peer_count, std::span<const Phase> phases,
                      LineWriter write_line);

}  // namespace peerdrill
