#pragma once
// The plot of --plot: each phase's latency by percentile, as an SVG picture. The percentile runs
// along a log axis of nines (0%, 90%, 99%, 99.9%, ... as far as the phase's operations reach:
// 99.9% needs a thousand), the latency up a log axis of decades; one line per phase, with a
// legend. The picture users compare caches by: a cache whose line rises late has the better tail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "phase_result.hpp"

namespace cachedrill {

// The phases' results must hold their latencies; a phase without operations draws no line. The
// title names the cache by its label and the peer count.
std::string latency_plot_svg(std::string_view cache_label, std::int32_t peer_count,
                             std::span<const PhaseResult> phases);

}  // namespace cachedrill
