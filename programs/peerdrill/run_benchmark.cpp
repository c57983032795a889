#include "run_benchmark.hpp"

#include <korvo/cache/hashmap/hash_map_cache.hpp>

#include "env_setting.hpp"
#include "fatal.hpp"
#include "phases.hpp"
#include "report.hpp"

namespace peerdrill {

korvo::Task<void> run_benchmark() {
  write_report_line(kTypeLine);
  // An unset URL is not an error: the hash-map cache ignores it anyway.
  std::string url = read_env_setting("CACHE_URL").value_or(std::string());
  auto cache = co_await HashMapCache::create(1, 60, std::move(url));
  if (!cache) fatal("Failed opening the cache", cache.error().debug_string());
  co_await run_phases(std::move(*cache), kPeerCount, kPhases, write_report_line);
}

}  // namespace peerdrill
