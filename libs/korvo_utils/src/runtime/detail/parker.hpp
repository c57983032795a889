#pragma once
// Parks idle workers and wakes them only when one is actually asleep.
//
// Each worker has a slot: running, sleeping or notified. A worker about to sleep marks its slot
// sleeping, then checks every queue once more, and only then waits on the slot's futex; a producer
// publishes its work, then claims one sleeping slot (sleeping -> notified) and wakes that worker.
// Sequentially consistent fences on both sides (a Dekker handshake) guarantee that at least one of
// the two sees the other, so no work is stranded while every worker sleeps. A claimed slot is never
// claimed twice, so a burst of pushes wakes each sleeper once, not once per push; a count of
// sleepers lets producers skip the scan when everyone is busy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvo::detail {

class Parker {
 public:
  explicit Parker(std::size_t workers);

  // Marks `worker` as about to sleep. The caller must re-check for work (and for shutdown)
  // afterwards, then call `cancel` or `sleep`.
  void prepare(std::size_t worker) noexcept;
  void cancel(std::size_t worker) noexcept;
  // Waits until a producer claims the slot.
  void sleep(std::size_t worker) noexcept;

  // Called after publishing work: wakes one sleeping worker, if any.
  void notify_one() noexcept;
  // Wakes every worker; callers publish their reason (shutdown) before calling it.
  void notify_all() noexcept;

 private:
  enum : std::uint32_t { kRunning, kSleeping, kNotified };
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> state{kRunning};
  };

  void leave(Slot& slot) noexcept;

  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::size_t> next_victim_{0};
};

}  // namespace korvo::detail
