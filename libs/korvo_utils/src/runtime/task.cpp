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

}  // namespace

void* PromiseBase::operator new(std::size_t frame_size) {
  void* allocation = ::operator new (allocation_size(frame_size), std::align_val_t{kCacheLine});
  ::new (allocation) FrameHeader;
  return static_cast<char*>(allocation) + kHeaderSize;
}

void* end_header(FrameHeader& header) noexcept {
  header.~FrameHeader();
  return &header;
}

void free_frame_allocation(void* allocation) noexcept {
  ::operator delete (allocation, std::align_val_t{kCacheLine});
}

void PromiseBase::operator delete(void* frame, std::size_t /*frame_size*/) noexcept {
  FrameHeader& header = FrameHeader::of_frame(frame);
  if (header.spawned()) return;
  free_frame_allocation(end_header(header));
}

}  // namespace korvo::detail
