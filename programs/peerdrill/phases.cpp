#include "phases.hpp"

#include <chrono>
#include <korvo/runtime/join.hpp>
#include <korvo/runtime/scheduler.hpp>
#include <vector>

#include "report.hpp"

namespace peerdrill {

Task<void> run_phases(HashMapCache cache, std::int32_t peer_count, std::span<const Phase> phases,
                      LineWriter write_line) {
  const auto count = static_cast<std::uint64_t>(peer_count);
  for (const Phase& phase : phases) {
    write_line(fill_placeholders(phase.start_line, {count}));
    const auto start = std::chrono::steady_clock::now();
    {
      std::vector<korvo::JoinHandle> handles;
      for (std::int32_t index = 0; index < peer_count; ++index) {
        handles.push_back(korvo::spawn(phase.task(cache, index)));
      }
      // The outcomes are released unread: a failed task has reported itself already.
      [[maybe_unused]] auto outcomes = co_await korvo::join_all(std::move(handles));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    write_line(fill_placeholders(phase.end_line,
                                 {count, static_cast<std::uint64_t>(milliseconds.count())}));
  }
}

}  // namespace peerdrill
