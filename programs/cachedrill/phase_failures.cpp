/*
 * Condenses a phase's outcomes into a failure count and one sample exception, and words them as a
 * line of text.
 */
#include "phase_failures.hpp"

#include <stdexcept>

namespace cachedrill {
namespace {

std::string message_of(const std::exception_ptr& failure) {
  try {
    // An exception_ptr can be inspected only by rethrowing it. It must not be null, so
    // describe_failures needs at least one failure.
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

PhaseFailures count_failures(std::span<const korvo::Outcome> outcomes) {
  PhaseFailures failures;
  for (const korvo::Outcome& outcome : outcomes) {
    if (outcome) continue;
    // The old count is 0 only at the first failure, so later ones never replace it.
    if (failures.failed++ == 0) failures.first = outcome.error();
  }
  return failures;
}

std::string describe_failures(const drill::PhaseLabel& phase, const PhaseFailures& failures,
                              std::int32_t peer_count) {
  return std::string(phase.name) + ": " + std::to_string(failures.failed) + " of " +
         std::to_string(peer_count) +
         " operations failed; first error: " + message_of(failures.first);
}

}  // namespace cachedrill
