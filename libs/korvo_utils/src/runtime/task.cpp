#include <korvo/runtime/task.hpp>
#include <new>

namespace korvo::detail {

namespace {

// The cell takes a whole alignment unit, so the frame after it is aligned as `new` would align it.
constexpr std::size_t kCellSize = sizeof(JoinCell);
static_assert(kCellSize % __STDCPP_DEFAULT_NEW_ALIGNMENT__ == 0);

}  // namespace

// A coroutine handle's address is the start of its frame, which is what `operator new` returned.
JoinCell& JoinCell::of_frame(void* frame) noexcept {
  return *std::launder(reinterpret_cast<JoinCell*>(static_cast<char*>(frame) - kCellSize));
}

void JoinCell::free_allocation() noexcept {
  this->~JoinCell();
  ::operator delete(static_cast<void*>(this));
}

void* PromiseBase::operator new(std::size_t frame_size) {
  void* allocation = ::operator new(kCellSize + frame_size);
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
