#pragma once
// A worker's bounded run queue: one producer (the owning worker), many consumers (the owner and
// thieves). FIFO. Consumers claim the head with a compare-and-swap; a slot is reused only after the
// producer has observed that its item was claimed, so reading a slot before claiming it is safe.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/executor.hpp>
#include <span>

namespace korvo::detail {

class LocalQueue {
 public:
  static constexpr std::uint32_t kCapacity = 256;

  // Owner only. Returns false when the queue is full.
  bool push(ScheduleNode* node) noexcept {
    if (full()) return false;
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    slots_[tail % kCapacity].store(node, std::memory_order_relaxed);
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Owner only. The head seen last bounds the room from below, since the head only moves on: it is
  // read again only when that bound says full, for thieves write the head's line and each read of
  // it then is a miss.
  bool full() noexcept {
    const std::uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - seen_head_ < kCapacity) return false;
    seen_head_ = head_.load(std::memory_order_acquire);
    return tail - seen_head_ >= kCapacity;
  }

  // Owner or thief.
  ScheduleNode* pop() noexcept {
    std::uint32_t head = head_.load(std::memory_order_acquire);
    while (head != tail_.load(std::memory_order_acquire)) {
      ScheduleNode* node = slots_[head % kCapacity].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, head + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return node;
      }
    }
    return nullptr;
  }

  // Owner or thief: claims up to `out.size()` nodes from the head with one compare-and-swap and
  // returns how many, none when the queue is empty.
  std::uint32_t pop(std::span<ScheduleNode*> out) noexcept {
    std::uint32_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint32_t count = static_cast<std::uint32_t>(
          std::min<std::size_t>(tail_.load(std::memory_order_acquire) - head, out.size()));
      if (count == 0) return 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        out[i] = slots_[(head + i) % kCapacity].load(std::memory_order_relaxed);
      }
      if (head_.compare_exchange_weak(head, head + count, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        return count;
      }
    }
  }

  // Head first: the tail read after it can only be further ahead, so the difference never wraps.
  // Seen from another thread, though, the tail may have moved on past items that were taken after
  // the head was read, so the difference is capped at what the queue can hold.
  std::uint32_t size() const noexcept {
    const std::uint32_t head = head_.load(std::memory_order_acquire);
    return std::min(tail_.load(std::memory_order_acquire) - head, kCapacity);
  }

 private:
  alignas(64) std::atomic<std::uint32_t> head_{0};
  alignas(64) std::atomic<std::uint32_t> tail_{0};
  std::uint32_t seen_head_ = 0;  // the owner's
  alignas(64) std::array<std::atomic<ScheduleNode*>, kCapacity> slots_{};
};

}  // namespace korvo::detail
