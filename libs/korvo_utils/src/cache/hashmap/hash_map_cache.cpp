#include <boost/unordered/unordered_flat_map.hpp>
#include <functional>
#include <korvo/cache/hashmap/detail/siphash.hpp>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/rw_lock.hpp>

namespace korvo {

struct HashMapCache::State {
  AsyncRwLock lock;
  boost::unordered_flat_map<std::string, PeerHandle, SipHasher13, std::equal_to<>> map{
      0, SipHasher13(SipKey::random())};
};

Task<std::expected<HashMapCache, CacheError>> HashMapCache::create(
    [[maybe_unused]] std::uint32_t pool_size, [[maybe_unused]] std::uint32_t timeout_seconds,
    [[maybe_unused]] std::optional<std::string> url) {
  co_return HashMapCache(std::make_shared<State>());
}

Task<PeerHandle> HashMapCache::get(std::string_view id) const {
  State& state = *state_;
  auto guard = co_await state.lock.lock_shared();
  if (state.map.empty()) co_return nullptr;
  auto entry = state.map.find(id);
  co_return entry == state.map.end() ? nullptr : entry->second;
}

Task<bool> HashMapCache::insert(std::string id, const PeerHandle& peer) const {
  State& state = *state_;
  auto guard = co_await state.lock.lock();
  auto [entry, added] = state.map.try_emplace(std::move(id), peer);
  if (!added) {
    // The entry keeps its stored key; the displaced record is released under the lock.
    PeerHandle displaced = std::exchange(entry->second, peer);
  }
  co_return true;
}

Task<PeerHandle> HashMapCache::remove(std::string_view id) const {
  State& state = *state_;
  auto guard = co_await state.lock.lock();
  auto entry = state.map.find(id);
  if (entry == state.map.end()) co_return nullptr;
  PeerHandle removed = std::move(entry->second);
  state.map.erase(entry);
  co_return removed;
}

}  // namespace korvo
