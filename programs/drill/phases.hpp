#pragma once
// The timed phases of the drill: their labels, the work of their tasks, and the table of the six
// phases that every drill program runs, instantiated for the cache it drives.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <korvo/cache/peer_cache.hpp>
#include <string>
#include <string_view>

#include "peer_tasks.hpp"

namespace drill {

// How a phase is named and announced.
struct PhaseLabel {
  std::string_view name;        // "Read pk": what messages about the phase call it
  std::string_view start_line;  // "{}" stands for the peer count
  std::string_view end_line;    // "{}" for the peer count, then the elapsed milliseconds
};

template <class Cache>
using PeerTask = Task<void> (*)(Cache cache, std::int32_t index);

template <class Cache>
struct Phase {
  PhaseLabel label;
  PeerTask<Cache> task;
};

// What each task of a phase does: the six phases have three kinds of work.
enum class PeerWork { kInsert, kRead, kRemove };

struct PhasePlan {
  PhaseLabel label;
  PeerWork work = PeerWork::kInsert;
};

// The six phases, in the order they run. Read pk does the work of Read and the two Set phases that
// of Insert: no phase reads or writes a single field of a record.
inline constexpr std::array<PhasePlan, 6> kBenchmarkPhases = {{
    {{"Insert", "Insert {} peers into cache", "Insert {} peers into cache elapsed {}ms"},
     PeerWork::kInsert},
    {{"Read", "Read {} peers from cache", "Read {} peers from cache elapsed {}ms"},
     PeerWork::kRead},
    {{"Read pk", "Read {} peers' pk field from cache",
      "Read {} peers' pk field from cache elapsed {}ms"},
     PeerWork::kRead},
    {{"Set", "Set {} peers into cache", "Set {} peers into cache elapsed {}ms"}, PeerWork::kInsert},
    {{"Set guid", "Set {} peers' guid field into cache",
      "Set {} peers' guid field into cache elapsed {}ms"},
     PeerWork::kInsert},
    {{"Remove", "Remove {} peers", "Remove {} peers elapsed {}ms"}, PeerWork::kRemove},
}};

template <korvo::PeerCache Cache, OperationTally Tally = NoTally>
constexpr PeerTask<Cache> task_for(PeerWork work) {
  switch (work) {
    case PeerWork::kInsert:
      return insert_peer<Cache, Tally>;
    case PeerWork::kRead:
      return read_peer<Cache, Tally>;
    case PeerWork::kRemove:
      return remove_peer<Cache, Tally>;
  }
  return nullptr;
}

// The six phases with the tasks that drive `Cache`.
template <korvo::PeerCache Cache, OperationTally Tally = NoTally>
inline constexpr std::array<Phase<Cache>, kBenchmarkPhases.size()> kPhases = [] {
  std::array<Phase<Cache>, kBenchmarkPhases.size()> phases{};
  for (std::size_t i = 0; i < phases.size(); ++i) {
    phases[i] = {kBenchmarkPhases[i].label, task_for<Cache, Tally>(kBenchmarkPhases[i].work)};
  }
  return phases;
}();

// peerdrill's peer count, and cachedrill's unless told otherwise.
inline constexpr std::int32_t kPeerCount = 1'000'000;

// The label of the in-memory cache in the report's first line.
inline constexpr std::string_view kHashMapLabel = "hashmap";

// The report's first line, before the phases: "Start benchmark type: <label of the cache>".
inline std::string type_line(std::string_view cache_label) {
  return std::string("Start benchmark type: ").append(cache_label);
}

using LineWriter = std::function<void(std::string_view line)>;

}  // namespace drill
