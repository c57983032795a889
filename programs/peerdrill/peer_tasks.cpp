#include "peer_tasks.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace peerdrill {

std::string peer_id(std::int32_t index) {
  constexpr std::string_view kPrefix = "mock_";
  std::array<char, 12> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), index).ptr;
  std::string id;
  id.reserve(kPrefix.size() + static_cast<std::size_t>(end - digits.data()));
  id.append(kPrefix);
  id.append(digits.data(), end);
  return id;
}

Task<void> insert_peer(HashMapCache cache, std::int32_t index) {
  std::string id = peer_id(index);
  const korvo::PeerHandle peer = korvo::CachedPeer::create();
  co_await cache.insert(std::move(id), peer);
}

Task<void> read_peer(HashMapCache cache, std::int32_t index) {
  const std::string id = peer_id(index);
  const korvo::PeerHandle peer = co_await cache.get(id);
}

Task<void> remove_peer(HashMapCache cache, std::int32_t index) {
  const std::string id = peer_id(index);
  const korvo::PeerHandle peer = co_await cache.remove(id);
}

}  // namespace peerdrill
