#pragma once
// A shared owner of one heap object, for objects that one thread hands out to tasks that many
// threads release: a reference count that is exact, like `std::shared_ptr`'s, without one cache
// line that every copy and every release writes.
//
// How it counts:
// - The count is split over `kStripes` stripes, each on a cache line of its own, and every handle
//   belongs to one stripe with a weight. A stripe's count is the sum of the weights of its
//   handles; the object's count is the number of stripes whose count is not zero. The release that
//   empties the last stripe destroys the object.
// - A copy takes one unit of weight from its source and joins the source's stripe: it writes the
//   source handle, not a shared line. A source down to its last unit moves to the next stripe: it
//   adds `kRegion` units to that stripe and gives up its last unit in the old one. So the copies
//   one handle makes fall into stripes by runs of `kRegion`, and threads that each release a run of
//   consecutive copies (as workers do with tasks spawned in order) mostly write stripes of their
//   own. A release writes one stripe, and the object's count only when the stripe empties.
// - Releases are acquire-release: the thread that destroys the object sees every write made before
//   any release. Copying one handle from several threads at once is safe; assigning to, moving
//   from or destroying a handle while another thread uses that same handle is not.
// - `T` must be complete wherever a handle is copied, assigned or destroyed.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace korvo::detail {

// Where the count takes its atomics from. A test build swaps in atomics whose every step yields to
// a scheduler that enumerates interleavings, over this same code.
struct StdAtomics {
  template <class U>
  using Atomic = std::atomic<U>;
};

template <class T, class Atomics = StdAtomics>
class StripedRef {
 public:
  static constexpr std::uint32_t kStripes = 16;
  // Copies made from one source before it moves to the next stripe.
  static constexpr std::uint32_t kRegion = 8;

  template <class... Args>
  static StripedRef make(Args&&... args) {
    auto* block = new Block(std::forward<Args>(args)...);
    block->stripes[0].count.store(kRegion, std::memory_order_relaxed);
    block->live_stripes.store(1, std::memory_order_relaxed);
    return StripedRef(block, pack(0, kRegion));
  }

  StripedRef() noexcept = default;
  StripedRef(const StripedRef& other) noexcept
      : block_(other.block_), share_(other.block_ == nullptr ? 0 : other.give_unit()) {}
  StripedRef(StripedRef&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)), share_(other.take_share()) {}
  StripedRef& operator=(const StripedRef& other) noexcept {
    if (this != &other) *this = StripedRef(other);
    return *this;
  }
  // Takes the source before it releases its own: the source may live in what that release frees
  // (`head = std::move(head->next)`).
  StripedRef& operator=(StripedRef&& other) noexcept {
    if (this != &other) {
      Block* const block = std::exchange(other.block_, nullptr);
      const std::uint64_t share = other.take_share();
      release();
      block_ = block;
      share_.store(share, std::memory_order_relaxed);
    }
    return *this;
  }
  ~StripedRef() { release(); }

  T& operator*() const noexcept { return block_->value; }
  T* operator->() const noexcept { return &block_->value; }
  explicit operator bool() const noexcept { return block_ != nullptr; }

 private:
  static constexpr std::size_t kCacheLine = 64;

  struct alignas(kCacheLine) Stripe {
    typename Atomics::template Atomic<std::uint64_t> count{0};
  };

  struct Block {
    template <class... Args>
    explicit Block(Args&&... args) : value(std::forward<Args>(args)...) {}

    std::array<Stripe, kStripes> stripes;
    alignas(kCacheLine) typename Atomics::template Atomic<std::uint32_t> live_stripes{0};
    alignas(kCacheLine) T value;
  };

  // A handle's share: its stripe in the high half, its weight in the low half, in one word so that
  // concurrent copies see the two change together.
  static constexpr std::uint64_t pack(std::uint32_t stripe, std::uint32_t weight) noexcept {
    return (std::uint64_t{stripe} << 32) | weight;
  }
  static constexpr std::uint32_t stripe_of(std::uint64_t share) noexcept {
    return static_cast<std::uint32_t>(share >> 32);
  }
  static constexpr std::uint32_t weight_of(std::uint64_t share) noexcept {
    return static_cast<std::uint32_t>(share);
  }

  StripedRef(Block* block, std::uint64_t share) noexcept : block_(block), share_(share) {}

  // The share of a new copy: one unit, in this handle's stripe. This handle keeps at least one
  // unit throughout, so the object stays alive and none of these steps needs ordering.
  std::uint64_t give_unit() const noexcept {
    std::uint64_t share = share_.load(std::memory_order_relaxed);
    while (true) {
      if (weight_of(share) > 1) {
        if (share_.compare_exchange_weak(share, share - 1, std::memory_order_relaxed)) {
          return pack(stripe_of(share), 1);
        }
        continue;
      }
      // Last unit: move to the next stripe with fresh weight, one unit of it for the copy.
      const std::uint32_t next = (stripe_of(share) + 1) % kStripes;
      add(next, kRegion);
      if (share_.compare_exchange_strong(share, pack(next, kRegion - 1),
                                         std::memory_order_relaxed)) {
        subtract(block_, stripe_of(share), weight_of(share));
        return pack(next, 1);
      }
      subtract(block_, next, kRegion);  // another copy changed the share first; look again
    }
  }

  // A stripe is counted live before it can be seen non-zero: a copier that finds it non-zero may
  // move its source onto it and empty the source's old stripe at once, and the live count must
  // not reach zero meanwhile. When the stripe was live already, the extra count goes again; the
  // stripe this handle holds a unit in keeps the live count above one until then.
  void add(std::uint32_t stripe, std::uint32_t weight) const noexcept {
    block_->live_stripes.fetch_add(1, std::memory_order_acq_rel);
    if (block_->stripes[stripe].count.fetch_add(weight, std::memory_order_acq_rel) != 0) {
      block_->live_stripes.fetch_sub(1, std::memory_order_acq_rel);
    }
  }

  static void subtract(Block* block, std::uint32_t stripe, std::uint32_t weight) noexcept {
    if (block->stripes[stripe].count.fetch_sub(weight, std::memory_order_acq_rel) != weight) return;
    if (block->live_stripes.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
  }

  // Only copies may race with each other on one handle; whoever moves from or releases a handle
  // has it to itself, so this needs no read-modify-write, which would cost a locked instruction on
  // every task's release.
  std::uint64_t take_share() noexcept {
    const std::uint64_t share = share_.load(std::memory_order_relaxed);
    share_.store(0, std::memory_order_relaxed);
    return share;
  }

  void release() noexcept {
    if (block_ == nullptr) return;
    const std::uint64_t share = take_share();
    subtract(std::exchange(block_, nullptr), stripe_of(share), weight_of(share));
  }

  Block* block_ = nullptr;
  mutable typename Atomics::template Atomic<std::uint64_t> share_{0};
};

}  // namespace korvo::detail
