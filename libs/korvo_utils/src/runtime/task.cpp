#include <korvo/runtime/task.hpp>
#include <new>

namespace korvo::detail {

namespace {

// The cell takes a whole alignment unit, so the frame after it is aligned as `new` would align it.
constexpr std::size_t kCellSize = sizeof(JoinCell);
static_assert(kCellSize % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

// Task allocations start on a cache line and fill whole lines: the worker that ends one task and
// the thread that fills in the task allocated next to it would otherwise write the same line.
constexpr std::size_t kCacheLine = 64;

std::size_t allocation_size(std::size_t frame_size) noexcept {
  return (kCellSize + frame_size + kCacheLine - 1) / kCacheLine * kCacheLine;
}

}  // namespace

void JoinCell::free_allocation() noexcept {
  this->~JoinCell();
  ::operator delete (static_cast<void*>(this), std::align_val_t{kCacheLine});
}

void* PromiseBase::operator new(std::size_t frame_size) {
  void* allocation = ::operator new (allocation_size(frame_size), std::align_val_t{kCacheLine});
  ::new (allocation) JoinCell;
  return static_cast<char*>(allocation) + kCellSize;
}

void PromiseBase::operator delete(void* frame, std::size_t /*frame_size*/) noexcept {
  JoinCell& cell = JoinCell::of_frame(frame);
  // A spawned task's allocation outlives its coroutine until the outcome has been taken.
  if (cell.state.load(std::memory_order_acquire) != kNotSpawned) return;
  cell.free_allocation();
}

}  // namespace korvo::detail
