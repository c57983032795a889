#pragma once

#include <cstdint>
#include <string>

namespace cachedrill {

// What one run of the drill is told.
struct DrillSettings {
  std::string cache_url;  // handed to the cache's create
  std::int32_t peer_count = 0;
  bool show_progress = false;  // on standard error, which must then be a terminal
};

}  // namespace cachedrill
