/*
 * Turns a cache URL into a report label and the drill to run.
 */
#include "cache_kinds.hpp"

#include <korvo/cache/any_peer_cache.hpp>

#include "drill_cache.hpp"
#include "phases.hpp"

namespace cachedrill {

std::expected<CacheKind, std::string> choose_cache(std::string_view url) {
  const auto kind = korvo::peer_cache_kind(url);
  if (!kind) return std::unexpected(kind.error().message);
  const std::string_view label =
      *kind == korvo::PeerCacheKind::kHashMap ? drill::kHashMapLabel : "redis";
  // One instantiation serves both kinds, so only the label depends on the URL.
  return CacheKind{label, &drill_cache<korvo::AnyPeerCache>};
}

}  // namespace cachedrill
