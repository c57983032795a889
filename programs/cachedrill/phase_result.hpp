#pragma once
// What one phase of a run came to, for the JSON and the plot.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "latency_histogram.hpp"

namespace cachedrill {

struct PhaseResult {
  std::string_view name;  // as the report names the phase: "Read pk"
  std::chrono::steady_clock::duration elapsed{};
  std::int32_t operations = 0;
  std::size_t failed = 0;
  std::optional<LatencyHistogram> latency;  // when latencies were recorded
};

}  // namespace cachedrill
