/*
 * Shows and erases the progress line around a phase, and holds the failures joined stores until
 * reported, called after it, writes them.
 */
#include "drill_watch.hpp"

#include "error_output.hpp"

namespace cachedrill {

void DrillWatch::started(const drill::PhaseLabel& phase) {
  if (progress_ != nullptr) progress_->show(phase.name, peer_count_);
}

void DrillWatch::joined(const drill::PhaseLabel& /*phase*/, const PhaseFailures& failures) {
  if (progress_ != nullptr) progress_->erase();
  failures_ = failures;
}

bool DrillWatch::reported(const drill::PhaseLabel& phase) {
  if (failures_.failed == 0) return true;
  any_failed_ = true;
  write_error_line(describe_failures(phase, failures_, peer_count_));
  // With 10 peers, 9 failures let the run go on; 10 end it.
  return failures_.failed < static_cast<std::size_t>(peer_count_);
}

}  // namespace cachedrill
