// peerdrill_floor: what peerdrill's phases cost without the task runtime. It does peerdrill's
// per-peer work in the same order, on the main thread alone: no tasks, no lock, no workers. Each
// peer's step is the map step the cache runs under its lock, on the same map, with the same ids
// and records, under the same allocator; the report is peerdrill's, line for line. The difference
// between the two programs' phase times is what spawning, scheduling, locking and joining cost.

#include <cstdint>
#include <korvo/cache/hashmap/detail/peer_map.hpp>
#include <string>

#include "allocator.hpp"
#include "fatal.hpp"
#include "out_of_memory.hpp"
#include "peer_id.hpp"
#include "phase_clock.hpp"
#include "phases.hpp"
#include "report.hpp"

namespace drill {
namespace {

using korvo::detail::PeerMap;
using PeerStep = void (*)(PeerMap& map, std::int32_t index);

// The step of each per-peer task, doing what the task does with what the cache does under its lock.
void insert_step(PeerMap& map, std::int32_t index) {
  std::string id = PeerId(index).text();
  const korvo::PeerHandle peer = korvo::CachedPeer::create();
  korvo::detail::store_peer(map, std::move(id), peer);
}

void read_step(PeerMap& map, std::int32_t index) {
  const PeerId id(index);
  const korvo::PeerHandle peer = korvo::detail::share_peer(map, id.view());
}

void remove_step(PeerMap& map, std::int32_t index) {
  const PeerId id(index);
  const korvo::PeerHandle peer = korvo::detail::take_peer(map, id.view());
}

PeerStep step_of(PeerWork work) {
  switch (work) {
    case PeerWork::kInsert:
      return insert_step;
    case PeerWork::kRead:
      return read_step;
    case PeerWork::kRemove:
      return remove_step;
  }
  fatal("A phase does work the floor has no step for");
}

void run_floor() {
  write_report_line(type_line(kHashMapLabel));
  PeerMap map = korvo::detail::make_peer_map();
  const LineWriter write_line = write_report_line;
  for (const PhasePlan& phase : kBenchmarkPhases) {
    const PeerStep step = step_of(phase.work);
    const PhaseClock clock(phase.label, kPeerCount, write_line);
    for (std::int32_t index = 0; index < kPeerCount; ++index) step(map, index);
    clock.stop();
  }
}

}  // namespace
}  // namespace drill

int main() {
  drill::install_out_of_memory_handler();
  drill::tune_allocator();
  drill::prepare_standard_output();
  drill::run_floor();
  return 0;
}
