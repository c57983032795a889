#pragma once

#include <cstdint>
#include <string>

namespace cachedrill {

// What one run of the drill is told.
struct DrillSettings {
  std::string cache_url;  // handed to the cache's create
  std::int32_t peer_count = 0;
  bool show_progress = false;  // on standard error, which must then be a terminal
  // Operations in flight at most; 0 for one task per peer, all started at once.
  std::int32_t concurrency = 0;
  // Operations started per second, on a fixed schedule; 0 for each as soon as it can.
  std::int32_t rate = 0;
  bool show_latency = false;  // the percentiles under each phase's end line
  std::string json_path;      // where the run goes as JSON; empty for nowhere
  std::string plot_path;      // where the latency plot goes as SVG; empty for nowhere

  // Whether the operations' latencies are recorded at all.
  bool records_latency() const noexcept {
    return show_latency || !json_path.empty() || !plot_path.empty();
  }
};

}  // namespace cachedrill
