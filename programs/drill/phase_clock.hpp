#pragma once
// The report lines around one timed phase. The clock starts after the start line is written and
// stops before the end line is, so that writing the report is never part of a phase's time.

#include <chrono>
#include <cstdint>

#include "phases.hpp"

namespace drill {

class PhaseClock {
 public:
  // Writes the phase's start line, then starts the clock.
  PhaseClock(const PhaseLabel& phase, std::int32_t peer_count, const LineWriter& write_line);

  // Stops the clock and writes the phase's end line with the elapsed whole milliseconds; returns
  // the elapsed time as the clock measured it.
  std::chrono::steady_clock::duration stop() const;

 private:
  const PhaseLabel& phase_;
  std::uint64_t peer_count_;
  const LineWriter& write_line_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace drill
