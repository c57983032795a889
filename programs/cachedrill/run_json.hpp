#pragma once
// The run as JSON, for --json:
//
//   {"cache": "hashmap", "url": "hashmap", "peers": 1000, "concurrency": 8, "rate": null,
//    "phases": [{"name": "Insert", "elapsed_ms": 12, "operations": 1000, "failed": 0,
//                "per_second": 83000.5,
//                "latency_us": {"p50": 0.41, "p90": 1.2, "p99": 15.2, "p99.9": 120, "max": 2310}},
//               ...]}
//
// "url" never holds the password; "concurrency" and "rate" are null when not given. "phases" holds
// the phases that ran, in order; "per_second" is operations by the phase's exact elapsed time.

#include <span>
#include <string>
#include <string_view>

#include "drill_settings.hpp"
#include "phase_result.hpp"

namespace cachedrill {

// The phases' results must hold their latencies.
std::string run_json(std::string_view cache_label, const DrillSettings& settings,
                     std::span<const PhaseResult> phases);

}  // namespace cachedrill
