/*
 * Draws thread numbers from one shared counter.
 */
#include <atomic>
#include <korvo/runtime/detail/thread_ordinal.hpp>

namespace korvo::detail {

std::size_t next_thread_ordinal() noexcept {
  static std::atomic<std::size_t> next{0};
  // Relaxed suffices: the atomic increment alone keeps numbers distinct.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace korvo::detail
