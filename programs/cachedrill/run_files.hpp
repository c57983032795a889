#pragma once
// The files a run writes besides its report: the JSON of --json and the plot of --plot.

#include <span>
#include <string_view>

#include "drill_settings.hpp"
#include "phase_result.hpp"

namespace cachedrill {

// Writes each file the settings ask for. Says on standard error which one could not be written
// and why; false then.
bool write_run_files(std::string_view cache_label, const DrillSettings& settings,
                     std::span<const PhaseResult> phases);

}  // namespace cachedrill
