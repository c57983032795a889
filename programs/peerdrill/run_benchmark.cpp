#include "run_benchmark.hpp"

#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <string>
#include <utility>

#include "env_setting.hpp"
#include "fatal.hpp"
#include "phases.hpp"
#include "report.hpp"
#include "run_phases.hpp"

namespace peerdrill {

using korvo::HashMapCache;

namespace {

// peerdrill counts nothing. An empty tally local to this file, rather than the shared
// drill::NoTally, makes the tasks this file's own functions, which GCC compiles as it would any:
// with their exception paths split off into cold code, out of the way of the hot ones.
struct NoTallyOfOurOwn {
  static void operation_done() noexcept {}
};

}  // namespace

korvo::Task<void> run_benchmark() {
  drill::write_report_line(drill::type_line(drill::kHashMapLabel));
  // An unset URL is not an error: the hash-map cache ignores it anyway.
  std::string url = read_env_setting("CACHE_URL").value_or(std::string());
  auto cache = co_await HashMapCache::create(1, 60, std::move(url));
  if (!cache) drill::fatal("Failed opening the cache", cache.error().debug_string());
  drill::DiscardOutcomes discard;
  co_await drill::run_phases(std::move(*cache), drill::kPeerCount,
                             drill::kPhases<HashMapCache, NoTallyOfOurOwn>,
                             drill::write_report_line, discard);
}

}  // namespace peerdrill
