#pragma once
// The in-memory peer cache: one hash map behind one fair asynchronous reader-writer lock.
//
// - `get` takes the lock in shared mode, `insert` and `remove` in exclusive mode. Each operation
//   suspends only while it waits for the lock; the map step and the unlock follow in the same step
//   that obtains it, so nothing suspends while holding the lock, and an operation abandoned before
//   it resumed has changed nothing (see `AsyncRwLock` for where abandoning a waiting operation is
//   sound: not on the worker pool). To give up on an operation from anywhere, pass a stop token.
// - A hit in `get` costs one atomic increment: records are shared, never copied. The handle is
//   taken while the lock is held, so a concurrent `insert` or `remove` cannot free the record in
//   between.
// - `insert` releases a displaced record inside its critical section; when nobody else holds it,
//   the record is destroyed there.
// - Keys are hashed with SipHash-1-3 under a key drawn at random per cache, so placement differs
//   between caches and between runs. The map grows as entries are added and is never shrunk.
// - No capacity limit, no expiry, no eviction. The instance, with every id and record handle it
//   holds, is released with its last handle.

#include <cstdint>
#include <expected>
#include <korvo/cache/detail/striped_ref.hpp>
#include <korvo/cache/peer_cache.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvo {

class HashMapCache {
 public:
  // Never fails and never suspends. The settings and the URL are accepted for interface
  // compatibility and ignored.
  static Task<std::expected<HashMapCache, CacheError>> create(std::uint32_t pool_size,
                                                              std::uint32_t timeout_seconds,
                                                              std::optional<std::string> url);

  // Copies share the instance. Its count is spread over cache lines (see `detail::StripedRef`), so
  // the tasks that each get a copy from one thread and release it on another do not all take turns
  // writing one line. Defined where the instance's state is.
  HashMapCache(const HashMapCache& other) noexcept;
  HashMapCache(HashMapCache&& other) noexcept;
  HashMapCache& operator=(const HashMapCache& other) noexcept;
  HashMapCache& operator=(HashMapCache&& other) noexcept;
  ~HashMapCache();

  // Each operation throws `OperationCancelled` from its `co_await` if `stop` is requested before
  // it obtains the lock (see `AsyncRwLock`); it has then changed nothing. Once it holds the lock it
  // completes.
  Task<PeerHandle> get(std::string_view id, std::stop_token stop = {}) const;
  Task<bool> insert(std::string id, const PeerHandle& peer, std::stop_token stop = {}) const;
  Task<PeerHandle> remove(std::string_view id, std::stop_token stop = {}) const;

 private:
  struct State;
  explicit HashMapCache(detail::StripedRef<State> state) noexcept;

  detail::StripedRef<State> state_;
};

static_assert(PeerCache<HashMapCache>);

}  // namespace korvo
