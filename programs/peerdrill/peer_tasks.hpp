#pragma once
// The per-peer tasks of the benchmark: each derives its peer's id from its index when it runs,
// awaits exactly one cache operation, releases what it holds and ends. They write nothing; a task
// that fails (its record cannot be created) ends alone with an exception.

#include <array>
#include <cstdint>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/task.hpp>
#include <string>
#include <string_view>

namespace peerdrill {

using korvo::HashMapCache;
using korvo::Task;

// A peer's id: "mock_" followed by the index in plain decimal. Kept inline, since every pending
// read or remove task holds one: at most 16 characters, the longest being "mock_-2147483648".
class PeerId {
 public:
  explicit PeerId(std::int32_t index) noexcept;
  std::string_view view() const noexcept { return {text_.data(), size_}; }
  std::string text() const { return std::string(view()); }

 private:
  std::array<char, 16> text_{};
  std::uint8_t size_ = 0;
};

// Stores a new record with its initial values under the peer's id (replacing any record there).
Task<void> insert_peer(HashMapCache cache, std::int32_t index);
// Fetches the peer's record, if any, and drops it unread.
Task<void> read_peer(HashMapCache cache, std::int32_t index);
// Takes the peer's entry out of the cache and drops its record, if any.
Task<void> remove_peer(HashMapCache cache, std::int32_t index);

}  // namespace peerdrill
