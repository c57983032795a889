#include <korvo/cache/hashmap/detail/peer_map.hpp>
#include <utility>

namespace korvo::detail {

PeerMap make_peer_map() {
  return PeerMap(0, SipHasher13(SipKey::random()));
}

PeerHandle share_peer(const PeerMap& map, std::string_view id) {
  // An empty map answers without hashing the id.
  if (map.empty()) return nullptr;
  auto entry = map.find(id);
  return entry == map.end() ? nullptr : entry->second;
}

void store_peer(PeerMap& map, std::string id, const PeerHandle& peer) {
  auto [entry, added] = map.try_emplace(std::move(id), peer);
  // The assignment releases the displaced record; the stored key stays.
  if (!added) entry->second = peer;
}

PeerHandle take_peer(PeerMap& map, std::string_view id) {
  auto entry = map.find(id);
  if (entry == map.end()) return nullptr;
  PeerHandle removed = std::move(entry->second);
  map.erase(entry);
  return removed;
}

}  // namespace korvo::detail
