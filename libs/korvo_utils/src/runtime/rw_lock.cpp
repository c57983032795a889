/*
 * Instantiates the lock once and numbers reading threads.
 */
#include <korvo/runtime/detail/rw_lock_impl.hpp>

namespace korvo {

namespace detail {

std::size_t next_reader_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  // Relaxed suffices: the number orders no other data.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

template class BasicAsyncRwLock<StdSync>;

}  // namespace korvo
