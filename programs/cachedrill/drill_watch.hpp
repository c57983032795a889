#pragma once
// How cachedrill watches its phases: the progress line while the operations run, and after each
// phase's end line a message on standard error when operations failed.

#include <cstdint>

#include "phase_failures.hpp"
#include "phases.hpp"
#include "progress.hpp"

namespace cachedrill {

class DrillWatch {
 public:
  // `progress` is null when standard error is no terminal; otherwise it must outlive the watch.
  DrillWatch(std::int32_t peer_count, ProgressLine* progress) noexcept
      : peer_count_(peer_count), progress_(progress) {}

  void started(const drill::PhaseLabel& phase);
  // Once the phase's operations have all ended, before its end line.
  void joined(const drill::PhaseLabel& phase, const PhaseFailures& failures);
  // Writes the phase's failures, if any; false when every operation failed, since the phases after
  // it would only measure the same failure.
  bool reported(const drill::PhaseLabel& phase);

  bool any_failed() const noexcept { return any_failed_; }

 private:
  std::int32_t peer_count_;
  ProgressLine* progress_;
  PhaseFailures failures_;
  bool any_failed_ = false;
};

}  // namespace cachedrill
