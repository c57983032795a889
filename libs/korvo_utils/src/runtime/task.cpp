#include <atomic>
#include <cstdint>
#include <korvo/runtime/task.hpp>
#include <new>

namespace korvo::detail {

namespace {

// The header takes a whole alignment unit, so the frame after it is aligned as `new` would align
// it.
constexpr std::size_t kHeaderSize = sizeof(FrameHeader);
static_assert(kHeaderSize % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

// Task allocations start on a cache line and fill whole lines: the worker that ends one task and
// the thread that fills in the task allocated next to it would otherwise write the same line.
constexpr std::size_t kCacheLine = 64;

std::size_t allocation_size(std::size_t frame_size) noexcept {
  return (kHeaderSize + frame_size + kCacheLine - 1) / kCacheLine * kCacheLine;
}

// Allocators that keep blocks of one size together (mimalloc among them) already start a block of
// whole lines on a line, and their aligned path costs several times a plain allocation (mimalloc
// 2.0: about 70 instructions against 20, and 60 against 27 for the free). So a frame is allocated
// plainly, and only when that comes back off a line does it take the aligned path, as every frame
// does from then on.
std::atomic<bool> plain_allocations_misalign{false};

FrameAllocation allocate_on_line(std::size_t size) {
  if (!plain_allocations_misalign.load(std::memory_order_relaxed)) {
    void* start = ::operator new(size);
    if (reinterpret_cast<std::uintptr_t>(start) % kCacheLine == 0) return {start, false};
    ::operator delete(start, size);
    plain_allocations_misalign.store(true, std::memory_order_relaxed);
  }
  return {::operator new (size, std::align_val_t{kCacheLine}), true};
}

}  // namespace

void* PromiseBase::operator new(std::size_t frame_size) {
  const FrameAllocation allocation = allocate_on_line(allocation_size(frame_size));
  (::new (allocation.start) FrameHeader)->word =
      allocation.aligned_new ? FrameHeader::kAlignedNew : 0;
  return static_cast<char*>(allocation.start) + kHeaderSize;
}

FrameAllocation end_header(FrameHeader& header) noexcept {
  const bool aligned_new = (header.word & FrameHeader::kAlignedNew) != 0;
  header.~FrameHeader();
  return {&header, aligned_new};
}

void free_frame_allocation(FrameAllocation allocation) noexcept {
  if (allocation.aligned_new) {
    ::operator delete (allocation.start, std::align_val_t{kCacheLine});
  } else {
    ::operator delete(allocation.start);
  }
}

void PromiseBase::operator delete(void* frame, std::size_t /*frame_size*/) noexcept {
  FrameHeader& header = FrameHeader::of_frame(frame);
  if (header.spawned()) return;
  free_frame_allocation(end_header(header));
}

}  // namespace korvo::detail
