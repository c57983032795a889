#pragma once
// Parks idle workers on one futex word and wakes them only when one is actually asleep.
//
// Protocol (a Dekker handshake): a worker announces itself as a sleeper, then checks every queue
// once more, and sleeps only if they are still empty; a producer publishes its work, then looks for
// sleepers. Sequentially consistent fences on both sides guarantee that at least one of them sees
// the other, so no work is stranded while every worker sleeps. At most one wake-up is in flight at
// a time: a burst of pushes costs one futex call, not one per push.

#include <atomic>
#include <cstdint>

namespace korvo::detail {

class Parker {
 public:
  // Announces the calling worker as a sleeper; returns the token to pass to `sleep`. The caller
  // must re-check for work afterwards and call `cancel` or `sleep`.
  std::uint32_t prepare() noexcept;
  void cancel() noexcept;
  void sleep(std::uint32_t token) noexcept;

  // Called after publishing work: wakes one sleeper unless none sleeps or one is being woken.
  void notify_one() noexcept;
  void notify_all() noexcept;

 private:
  void leave() noexcept;

  std::atomic<std::uint32_t> epoch_{0};
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> waking_{false};
};

}  // namespace korvo::detail
