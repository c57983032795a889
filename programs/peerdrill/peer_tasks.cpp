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

// Each task awaits its one operation in a single expression, so that its frame holds little more
// than its two inputs: the id and the record are temporaries that live until the operation ends.
Task<void> insert_peer(HashMapCache cache, std::int32_t index) {
  co_await cache.insert(peer_id(index), korvo::CachedPeer::create());
}

Task<void> read_peer(HashMapCache cache, std::int32_t index) {
  co_await cache.get(peer_id(index));
}

Task<void> remove_peer(HashMapCache cache, std::int32_t index) {
  co_await cache.remove(peer_id(index));
}

}  // namespace peerdrill
