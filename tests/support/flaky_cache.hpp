#pragma once
// A cache that fails some of its operations, as a networked one does when its server cannot
// serve: every operation on a drill peer whose index is a multiple of `every` throws
// `CacheFailure`; the others go to an in-memory cache. The URL given to `create` is `every` in
// decimal ("1": all fail, "0": none do), or "refuse", for which `create` itself fails.

#include <charconv>
#include <cstdint>
#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/hashmap/hash_map_cache.hpp>
#include <korvo/cache/peer_cache.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvo::testing {

class FlakyCache {
 public:
  static Task<std::expected<FlakyCache, CacheError>> create(std::uint32_t pool_size,
                                                            std::uint32_t timeout_seconds,
                                                            std::optional<std::string> url) {
    const std::string every = url.value_or("0");
    if (every == "refuse") co_return std::unexpected(CacheError{"connection refused"});
    auto inner = co_await HashMapCache::create(pool_size, timeout_seconds, std::nullopt);
    co_return FlakyCache(std::move(*inner), std::stoi(every));
  }

  Task<PeerHandle> get(std::string_view id) const {
    fail_for(id);
    co_return co_await inner_.get(id);
  }
  Task<bool> insert(std::string id, const PeerHandle& peer) const {
    fail_for(id);
    co_return co_await inner_.insert(std::move(id), peer);
  }
  Task<PeerHandle> remove(std::string_view id) const {
    fail_for(id);
    co_return co_await inner_.remove(id);
  }

  // Whether operations on `id` fail.
  bool fails(std::string_view id) const {
    constexpr std::string_view kPrefix = "mock_";
    if (every_ == 0 || !id.starts_with(kPrefix)) return false;
    int index = 0;
    std::from_chars(id.data() + kPrefix.size(), id.data() + id.size(), index);
    return index % every_ == 0;
  }

 private:
  FlakyCache(HashMapCache inner, int every) : inner_(std::move(inner)), every_(every) {}

  void fail_for(std::string_view id) const {
    if (fails(id)) throw CacheFailure(CacheError{"no reply for " + std::string(id)});
  }

  HashMapCache inner_;
  int every_;
};

static_assert(PeerCache<FlakyCache>);

}  // namespace korvo::testing
