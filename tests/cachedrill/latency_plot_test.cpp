#include "latency_plot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace cachedrill {
namespace {

using std::chrono::nanoseconds;

PhaseResult phase_of(std::string_view name, int operations, nanoseconds step) {
  PhaseResult phase;
  phase.name = name;
  phase.operations = operations;
  phase.latency.emplace();
  for (int i = 1; i <= operations; ++i) phase.latency->record(step * i);
  return phase;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A line per phase that has operations, a legend entry each; the percentile axis reaches as many
// nines as the most operations allow (10^4: 99.99%), the latency axis the decades of the values.
TEST(LatencyPlot, DrawsALinePerPhaseOnAxesThatCoverThem) {
  std::vector<PhaseResult> phases = {phase_of("Insert", 10'000, nanoseconds(100)),
                                     phase_of("Read", 100, nanoseconds(5)),
                                     phase_of("Remove", 0, nanoseconds(1))};
  const std::string svg = latency_plot_svg("hashmap", 10'000, phases);
  EXPECT_TRUE(svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_EQ(occurrences(svg, "<polyline"), 2U);
  EXPECT_EQ(occurrences(svg, ">Insert</text>"), 1U);
  EXPECT_EQ(occurrences(svg, ">Read</text>"), 1U);
  EXPECT_EQ(occurrences(svg, ">Remove</text>"), 0U);
  EXPECT_NE(svg.find("hashmap, 10000 peers"), std::string::npos);
  for (const char* tick : {">0%<", ">90%<", ">99%<", ">99.9%<", ">99.99%<"}) {
    EXPECT_EQ(occurrences(svg, tick), 1U) << tick;
  }
  EXPECT_EQ(occurrences(svg, ">99.999%<"), 0U);
  // From 5 ns to 1 ms.
  for (const char* tick :
       {">1 ns<", ">10 ns<", ">100 ns<", ">1 us<", ">10 us<", ">100 us<", ">1 ms<"}) {
    EXPECT_EQ(occurrences(svg, tick), 1U) << tick;
  }
  EXPECT_EQ(occurrences(svg, ">10 ms<"), 0U);
  // Every coordinate lies inside the picture.
  const std::regex number(R"((-?[0-9]+\.[0-9]),(-?[0-9]+\.[0-9]))");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), number); it != std::sregex_iterator();
       ++it) {
    const double x = std::stod((*it)[1]);
    const double y = std::stod((*it)[2]);
    EXPECT_TRUE(x >= 0 && x <= 760 && y >= 0 && y <= 460) << (*it)[0];
  }
}

}  // namespace
}  // namespace cachedrill
