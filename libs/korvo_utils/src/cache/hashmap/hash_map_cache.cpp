#include <korvo/cache/hashmap/detail/peer_map.hpp>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/runtime/rw_lock.hpp>
#include <utility>

namespace korvo {

namespace {
constexpr std::size_t kCacheLine = 64;
}  // namespace

// Every task that clones or drops a handle writes a count that sits just before this state; keeping
// the lock word and the map's header on lines of their own spares each operation a cache miss on
// them.
struct HashMapCache::State {
  alignas(kCacheLine) AsyncRwLock lock;
  alignas(kCacheLine) detail::PeerMap map = detail::make_peer_map();
};

Task<std::expected<HashMapCache, CacheError>> HashMapCache::create(
    [[maybe_unused]] std::uint32_t pool_size, [[maybe_unused]] std::uint32_t timeout_seconds,
    [[maybe_unused]] std::optional<std::string> url) {
  co_return HashMapCache(detail::StripedRef<State>::make());
}

HashMapCache::HashMapCache(detail::StripedRef<State> state) noexcept : state_(std::move(state)) {
}
HashMapCache::HashMapCache(const HashMapCache& other) noexcept = default;
HashMapCache::HashMapCache(HashMapCache&& other) noexcept = default;
HashMapCache& HashMapCache::operator=(const HashMapCache& other) noexcept = default;
HashMapCache& HashMapCache::operator=(HashMapCache&& other) noexcept = default;
HashMapCache::~HashMapCache() = default;

Task<PeerHandle> HashMapCache::get(std::string_view id, std::stop_token stop) const {
  State& state = *state_;
  auto guard = co_await state.lock.lock_shared(std::move(stop));
  co_return detail::share_peer(state.map, id);
}

Task<bool> HashMapCache::insert(std::string id, const PeerHandle& peer,
                                std::stop_token stop) const {
  State& state = *state_;
  auto guard = co_await state.lock.lock(std::move(stop));
  detail::store_peer(state.map, std::move(id), peer);
  co_return true;
}

Task<PeerHandle> HashMapCache::remove(std::string_view id, std::stop_token stop) const {
  State& state = *state_;
  auto guard = co_await state.lock.lock(std::move(stop));
  co_return detail::take_peer(state.map, id);
}

}  // namespace korvo
