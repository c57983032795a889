#include "phases.hpp"

#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <vector>

#include "phase_clock.hpp"

namespace peerdrill {

Task<void> run_phases(HashMapCache cache, std::int32_t peer_count, std::span<const Phase> phases,
                      LineWriter write_line) {
  for (const Phase& phase : phases) {
    const PhaseClock clock(phase, peer_count, write_line);
    {
      std::vector<korvo::JoinHandle<>> handles;
      for (std::int32_t index = 0; index < peer_count; ++index) {
        // The list grows as the tasks are spawned, inside the timed window, as any caller's would.
        // NOLINTNEXTLINE(performance-inefficient-vector-operation)
        handles.push_back(korvo::spawn(phase.task(cache, index)));
      }
      // The outcomes are released unread: a failed task has reported itself already.
      [[maybe_unused]] auto outcomes = co_await korvo::join_all(std::move(handles));
    }
    clock.stop();
  }
}

}  // namespace peerdrill
