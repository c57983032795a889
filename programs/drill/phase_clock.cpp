/*
 * Times one phase on the steady clock, which changes to the system time do not shift.
 */
#include "phase_clock.hpp"

#include "report.hpp"

namespace drill {

// Both phase and write_line are kept by reference, so they must outlive the clock.
PhaseClock::PhaseClock(const PhaseLabel& phase, std::int32_t peer_count,
                       const LineWriter& write_line)
    : phase_(phase), peer_count_(static_cast<std::uint64_t>(peer_count)), write_line_(write_line) {
  write_line_(fill_placeholders(phase_.start_line, {peer_count_}));
  start_ = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::duration PhaseClock::stop() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  // The cast truncates: 1.9 ms prints as 1, while the caller gets the full duration.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  write_line_(fill_placeholders(phase_.end_line,
                                {peer_count_, static_cast<std::uint64_t>(milliseconds.count())}));
  return elapsed;
}

}  // namespace drill
