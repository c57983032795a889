#include "peer_tasks.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

namespace peerdrill {

PeerId::PeerId(std::int32_t index) noexcept {
  constexpr std::string_view kPrefix = "mock_";
  char* const digits = std::copy(kPrefix.begin(), kPrefix.end(), text_.data());
  // Always fits: the prefix and at most eleven characters of a 32-bit number.
  const auto end = std::to_chars(digits, text_.data() + text_.size(), index).ptr;
  size_ = static_cast<std::uint8_t>(end - text_.data());
}

namespace {

// Formats the id and creates the record, then starts the insert, which takes the id over. The id
// is formatted here rather than in the task so that the task's frame, which every pending task
// keeps, holds no room for it.
Task<bool> start_insert(const HashMapCache& cache, std::int32_t index, korvo::PeerHandle& peer) {
  std::string id = PeerId(index).text();
  peer = korvo::CachedPeer::create();
  return cache.insert(std::move(id), peer);
}

// Awaits `operation` and releases its result as soon as it is resumed, so that the awaiting frame
// keeps no room for the result.
template <class T>
class Released {
 public:
  explicit Released(Task<T> operation) noexcept : operation_(std::move(operation)) {}

  bool await_ready() const { return operation_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    return operation_.await_suspend(caller);
  }
  void await_resume() { operation_.await_resume(); }

 private:
  Task<T> operation_;
};

// Start operations that borrow `id`, which the caller keeps until the operation ends. The view of
// the id is made here, so that the task's frame keeps no room for it.
Released<korvo::PeerHandle> start_get(const HashMapCache& cache, const PeerId& id) {
  return Released<korvo::PeerHandle>(cache.get(id.view()));
}

Released<korvo::PeerHandle> start_remove(const HashMapCache& cache, const PeerId& id) {
  return Released<korvo::PeerHandle>(cache.remove(id.view()));
}

}  // namespace

// Each task awaits its one operation in a single expression, so that its frame holds little more
// than its inputs and what the operation borrows: the record's handle, or the id.
Task<void> insert_peer(HashMapCache cache, std::int32_t index) {
  korvo::PeerHandle peer;
  co_await start_insert(cache, index, peer);
}

Task<void> read_peer(HashMapCache cache, std::int32_t index) {
  const PeerId id(index);
  co_await start_get(cache, id);
}

Task<void> remove_peer(HashMapCache cache, std::int32_t index) {
  const PeerId id(index);
  co_await start_remove(cache, id);
}

}  // namespace peerdrill
