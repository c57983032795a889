#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <korvo/runtime/task.hpp>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvo::detail {

InlineRuns& inline_runs_out_of_line() noexcept {
  return inline_runs;
}

void InlineRuns::run_deferred() noexcept {
  while (ScheduleNode* node = deferred.pop_front()) node->run();
}

namespace {

// The header takes a whole alignment unit, so the frame after it is aligned as `new` would align
// it.
constexpr std::size_t kHeaderSize = sizeof(FrameHeader);
static_assert(kHeaderSize % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

// Task allocations start on a cache line and fill whole lines: the worker that ends one task and
// the thread that fills in the task allocated next to it would otherwise write the same line.
constexpr std::size_t kCacheLine = 64;

// g++ 12 passes a frame's size to operator new but never its alignment (it calls no aligned
// operator new of the promise), and lays the frame out as a struct: a local of an over-aligned type
// sits at a multiple of its alignment from the frame's start, and the size is a multiple of that
// alignment. So the largest power of two that divides the size, up to a line, is at least the
// alignment the frame needs, and the frame starts that far into its line-aligned allocation, with
// the header in the 16 bytes just before it. This costs no memory: the allocation, rounded up to
// whole lines, has as many lines as with the frame just past a header at the start (a frame of
// 32 bytes past a multiple of 64 starts 32 bytes in and ends on a line; one of a multiple of 64
// starts a line in, where the header in front would have pushed its end onto one more line anyway).
std::size_t frame_offset(std::size_t frame_size) noexcept {
  return std::clamp(std::size_t{1} << std::countr_zero(frame_size), kHeaderSize, kCacheLine);
}

std::size_t allocation_size(std::size_t frame_offset, std::size_t frame_size) noexcept {
  return (frame_offset + frame_size + kCacheLine - 1) / kCacheLine * kCacheLine;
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

void* allocate_frame(std::size_t frame_size, std::size_t offset) {
  const FrameAllocation allocation = allocate_on_line(allocation_size(offset, frame_size));
  char* const frame = static_cast<char*>(allocation.start) + offset;
  (::new (frame - kHeaderSize) FrameHeader)->word =
      allocation.aligned_new ? FrameHeader::kAlignedNew : 0;
  return frame;
}

}  // namespace

void* PromiseBase::operator new(std::size_t frame_size) {
  return allocate_frame(frame_size, frame_offset(frame_size));
}

// clang, asked to (-fcoro-aligned-allocation), says how the frame must be aligned.
void* PromiseBase::operator new(std::size_t frame_size, std::align_val_t alignment) {
  return allocate_frame(frame_size,
                        std::clamp(static_cast<std::size_t>(alignment), kHeaderSize, kCacheLine));
}

FrameAllocation end_header(FrameHeader& header) noexcept {
  const bool aligned_new = (header.word & FrameHeader::kAlignedNew) != 0;
  header.~FrameHeader();
  // The header sits less than a line into the allocation, which starts on a line.
  char* const address = reinterpret_cast<char*>(&header);
  return {address - reinterpret_cast<std::uintptr_t>(address) % kCacheLine, aligned_new};
}

void throw_spent_task(const char* used) {
  throw std::logic_error(std::string("korvo::Task ") + used +
                         " with no coroutine to run: it ran before (a task runs once) or was moved "
                         "from");
}

void free_frame_allocation(FrameAllocation allocation) noexcept {
  if (allocation.aligned_new) {
    ::operator delete (allocation.start, std::align_val_t{kCacheLine});
  } else {
    ::operator delete(allocation.start);
  }
}

void destroy_frame(std::coroutine_handle<> frame) noexcept {
  frame.destroy();
}

void PromiseBase::operator delete(void* frame, std::size_t /*frame_size*/) noexcept {
  FrameHeader& header = FrameHeader::of_frame(frame);
  if (header.spawned()) return;
  free_frame_allocation(end_header(header));
}

}  // namespace korvo::detail
