/*
 * Builds the SVG text in two passes. Each phase's histogram is first sampled into points of nines
 * against log10 nanoseconds, and the extremes over all phases then fix the axes before anything is
 * drawn. Both scales are already logarithmic in those points, so mapping them to coordinates is
 * linear. The list of lines keeps one entry per phase, empty ones included, because the drawing
 * loop pairs it with the phases by index. Elements are appended from back to front: background,
 * title, grid, then curves and legend.
 */
#include "latency_plot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <vector>

namespace cachedrill {
namespace {

// SVG's y grows downward, so the plot's top edge has the smaller coordinate.
constexpr double kWidth = 760;
constexpr double kHeight = 460;
constexpr double kLeft = 80;
constexpr double kRight = 600;  // the legend is to the right of the plot
constexpr double kTop = 40;
constexpr double kBottom = 400;
// Points per nine: enough for a smooth line, few enough for a small file.
constexpr int kStepsPerNine = 20;

constexpr std::array<std::string_view, 6> kColours = {"#1f77b4", "#ff7f0e", "#2ca02c",
                                                      "#d62728", "#9467bd", "#8c564b"};

// std::to_chars ignores the locale, so the decimal separator is a point, as SVG requires.
std::string number(double value) {
  std::array<char, 32> text{};
  const auto end =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, 1).ptr;
  return std::string(text.data(), end);
}

// "0%", "90%", "99%", "99.9%", ... for 0, 1, 2, 3, ... nines.
std::string nines_label(int nines) {
  if (nines == 0) return "0%";
  if (nines == 1) return "90%";
  std::string label = "99";
  // "99" already holds two of the nines: four give "99" + "." + "99".
  if (nines > 2) label.append(".").append(static_cast<std::size_t>(nines - 2), '9');
  return label.append("%");
}

// "1 ns", "10 ns", "100 ns", "1 us", ... for 10^decade nanoseconds.
std::string decade_label(int decade) {
  constexpr std::array<std::string_view, 4> kUnits = {"ns", "us", "ms", "s"};
  // Seconds are the last unit, so longer decades only gain zeros: decade 4 is "10 us", decade 10
  // is "10 s", decade 12 is "1000 s".
  const int unit = std::min(decade / 3, static_cast<int>(kUnits.size()) - 1);
  std::string label(1, '1');
  label.append(static_cast<std::size_t>(decade - 3 * unit), '0').append(" ");
  return label.append(kUnits[static_cast<std::size_t>(unit)]);
}

// The line of one phase: (nines, log10 of the latency in ns) pairs, from the smallest value to the
// largest.
std::vector<std::array<double, 2>> phase_points(const LatencyHistogram& latency) {
  // The rarest share that n operations can show is 1/n, which is log10(n) nines: 1000 operations
  // reach 3.
  const double reach = std::log10(static_cast<double>(latency.count()));
  std::vector<std::array<double, 2>> points;
  const auto log_ns = [](std::chrono::nanoseconds value) {
    // Zero is lifted to 1 ns, as its logarithm would be minus infinity; no point therefore lies
    // below 0.
    return std::log10(std::max<double>(static_cast<double>(value.count()), 1));
  };
  // With 1000 values, steps 0 to 59 sample 0 to 2.95 nines, and the point after the loop closes
  // the line at 3. Dividing a whole step count keeps rounding errors from adding up.
  for (int step = 0; static_cast<double>(step) / kStepsPerNine < reach; ++step) {
    const double nines = static_cast<double>(step) / kStepsPerNine;
    // Two nines give 100 * (1 - 0.01), the 99th percentile.
    points.push_back({nines, log_ns(latency.at_percentile(100 * (1 - std::pow(10, -nines))))});
  }
  points.push_back({std::max(reach, 0.0), log_ns(latency.max())});
  return points;
}

}  // namespace

std::string latency_plot_svg(std::string_view cache_label, std::int32_t peer_count,
                             std::span<const PhaseResult> phases) {
  std::vector<std::vector<std::array<double, 2>>> lines;
  // These starting values stand when no phase has operations, and give an axis from 1 to 10 ns.
  // Starting at 1 also keeps nines_shown, a divisor below, from being zero.
  double widest = 1;
  double lowest = 0;
  double highest = 1;
  bool first = true;
  for (const PhaseResult& phase : phases) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the caller records latencies.
    const LatencyHistogram& latency = *phase.latency;
    if (latency.count() == 0) {
      lines.emplace_back();
      continue;
    }
    lines.push_back(phase_points(latency));
    for (const auto& [nines, value] : lines.back()) {
      widest = std::max(widest, nines);
      // The first point replaces the starting values. Otherwise lowest would stay at 0, and the
      // latency axis would begin at 1 ns however slow the operations were.
      lowest = first ? value : std::min(lowest, value);
      highest = first ? value : std::max(highest, value);
      first = false;
    }
  }
  const int nines_shown = static_cast<int>(std::ceil(widest));
  const int decade_low = static_cast<int>(std::floor(lowest));
  // At least one decade is shown, or y would divide by zero when every latency is the same power
  // of ten. Latencies from 400 ns to 30 us have logarithms 2.6 to 4.5, so the axis runs from
  // decade 2 to 5.
  const int decade_high = std::max(static_cast<int>(std::ceil(highest)), decade_low + 1);
  const auto x = [&](double nines) { return kLeft + (kRight - kLeft) * nines / nines_shown; };
  const auto y = [&](double log_ns) {
    // Subtracting from the bottom edge makes higher latencies rise. With decades 2 to 5, 10 us
    // (decade 4) lands at 400 - 360 * 2 / 3 = 160.
    return kBottom - (kBottom - kTop) * (log_ns - decade_low) / (decade_high - decade_low);
  };

  std::string svg;
  // The parts may view temporary strings, such as those from number(): they live until the end of
  // the calling statement, by when their text has been copied.
  const auto put = [&svg](std::initializer_list<std::string_view> parts) {
    for (const std::string_view part : parts) svg.append(part);
    svg.append("\n");
  };
  put({"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", number(kWidth), "\" height=\"",
       number(kHeight), "\" font-family=\"sans-serif\" font-size=\"12\">"});
  put({"<rect width=\"100%\" height=\"100%\" fill=\"white\"/>"});
  put({"<text x=\"", number(kLeft), "\" y=\"24\" font-size=\"14\">Latency by percentile: ",
       cache_label, ", ", std::to_string(peer_count), " peers</text>"});
  for (int nines = 0; nines <= nines_shown; ++nines) {
    const std::string at = number(x(nines));
    put({"<line x1=\"", at, "\" x2=\"", at, "\" y1=\"", number(kTop), "\" y2=\"", number(kBottom),
         "\" stroke=\"#ddd\"/>"});
    put({"<text x=\"", at, "\" y=\"", number(kBottom + 18), "\" text-anchor=\"middle\">",
         nines_label(nines), "</text>"});
  }
  for (int decade = decade_low; decade <= decade_high; ++decade) {
    const std::string at = number(y(decade));
    put({"<line x1=\"", number(kLeft), "\" x2=\"", number(kRight), "\" y1=\"", at, "\" y2=\"", at,
         "\" stroke=\"#ddd\"/>"});
    // y places the text's baseline, so a small shift down centres the label on its grid line.
    put({"<text x=\"", number(kLeft - 8), "\" y=\"", number(y(decade) + 4),
         "\" text-anchor=\"end\">", decade_label(decade), "</text>"});
  }
  put({"<text x=\"", number((kLeft + kRight) / 2), "\" y=\"", number(kBottom + 40),
       "\" text-anchor=\"middle\">percentile</text>"});
  put({"<text transform=\"translate(18 ", number((kTop + kBottom) / 2),
       ") rotate(-90)\" text-anchor=\"middle\">latency</text>"});
  for (std::size_t i = 0; i < phases.size(); ++i) {
    // A phase without points gets no legend entry either. Colour and legend row still follow its
    // index, so its row stays blank and the other phases keep theirs.
    if (lines[i].empty()) continue;
    const std::string_view colour = kColours[i % kColours.size()];
    std::string points;
    for (const auto& [nines, value] : lines[i]) {
      points.append(number(x(nines))).append(",").append(number(y(value))).append(" ");
    }
    // Drops the trailing space; the line has at least one point here, so the string is not empty.
    points.pop_back();
    put({"<polyline fill=\"none\" stroke=\"", colour, "\" stroke-width=\"1.5\" points=\"", points,
         "\"/>"});
    const std::string legend_y = number(kTop + 20 * static_cast<double>(i));
    put({"<line x1=\"", number(kRight + 20), "\" x2=\"", number(kRight + 44), "\" y1=\"", legend_y,
         "\" y2=\"", legend_y, "\" stroke=\"", colour, "\" stroke-width=\"3\"/>"});
    put({"<text x=\"", number(kRight + 50), "\" y=\"",
         number(kTop + 20 * static_cast<double>(i) + 4), "\">", phases[i].name, "</text>"});
  }
  put({"</svg>"});
  return svg;
}

}  // namespace cachedrill
