/*
 * Reads the reported percentiles out of a phase's histogram as microseconds, and joins them into
 * one line of text in the order of kReportedFigures.
 */
#include "latency_report.hpp"

#include <array>
#include <charconv>

namespace cachedrill {
namespace {

std::string three_digits(double value) {
  // The range is chosen before rounding, so 9.996 keeps two decimals and comes out as "10.00".
  const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
  std::array<char, 32> text{};
  // Latencies are below 2^63 ns, so the digits always fit.
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value,
                                 std::chars_format::fixed, decimals)
                       .ptr;
  return std::string(text.data(), end);
}

}  // namespace

double figure_in_microseconds(const LatencyHistogram& latency, const ReportedFigure& figure) {
  const auto value =
      figure.percentile >= 100 ? latency.max() : latency.at_percentile(figure.percentile);
  // A floating-point duration keeps the fraction: 412 ns gives 0.412, where whole microseconds
  // would give 0.
  return std::chrono::duration<double, std::micro>(value).count();
}

std::string latency_line(std::string_view phase, const LatencyHistogram& latency) {
  std::string line = std::string(phase) + " latency us:";
  for (const ReportedFigure& figure : kReportedFigures) {
    line.append(" ").append(figure.name).append(" ");
    line.append(three_digits(figure_in_microseconds(latency, figure)));
  }
  return line;
}

}  // namespace cachedrill
