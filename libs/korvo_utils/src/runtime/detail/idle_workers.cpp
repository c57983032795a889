/*
 * Blocks and wakes idle workers through raw futex system calls.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <korvo/runtime/detail/idle_workers.hpp>

namespace korvo::detail {

void FutexSync::wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  // Returns at once if `word` no longer equals `expected`, and can wake spuriously, so callers
  // reload the state.
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexSync::wake(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace korvo::detail
