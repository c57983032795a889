#pragma once
// The latency figures cachedrill reports for a phase, on standard output and in its JSON.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "latency_histogram.hpp"

namespace cachedrill {

struct ReportedFigure {
  std::string_view name;  // "p99.9"
  double percentile;      // 99.9; 100 for the maximum
};

inline constexpr std::array<ReportedFigure, 5> kReportedFigures = {{
    {"p50", 50},
    {"p90", 90},
    {"p99", 99},
    {"p99.9", 99.9},
    {"max", 100},
}};

// The figure's value in microseconds: a whole number of nanoseconds, so exact to 3 decimals.
double figure_in_microseconds(const LatencyHistogram& latency, const ReportedFigure& figure);

// "<phase> latency us: p50 <v> p90 <v> p99 <v> p99.9 <v> max <v>", each value to 3 significant
// digits at least ("0.412", "15.2", "2310").
std::string latency_line(std::string_view phase, const LatencyHistogram& latency);

}  // namespace cachedrill
