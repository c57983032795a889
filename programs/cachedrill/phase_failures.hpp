#pragma once
// The failed operations of one phase, as its join's outcomes tell them.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <korvo/runtime/join.hpp>
#include <span>
#include <string>

#include "phases.hpp"

namespace cachedrill {

struct PhaseFailures {
  std::size_t failed = 0;
  std::exception_ptr first;  // of the lowest peer index that failed
};

PhaseFailures count_failures(std::span<const korvo::Outcome> outcomes);

// "<phase>: <failed> of <peer count> operations failed; first error: <message>".
std::string describe_failures(const drill::PhaseLabel& phase, const PhaseFailures& failures,
                              std::int32_t peer_count);

}  // namespace cachedrill
