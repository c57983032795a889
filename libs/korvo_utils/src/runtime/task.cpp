#include <cassert>
#include <korvo/runtime/task.hpp>
#include <new>
#include <utility>

namespace korvo::detail {

namespace {

// Frames are aligned for any type; the cell goes at the next such boundary after the frame.
constexpr std::size_t kFrameAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t cell_offset(std::size_t frame_size) noexcept {
  return (frame_size + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

std::size_t allocation_size(std::size_t frame_size) noexcept {
  return cell_offset(frame_size) + sizeof(JoinCell);
}

// Cells allocated on this thread whose promise has not been constructed yet. A frame's parameters
// are copied between its allocation and its promise's construction, and a copy may itself start
// a coroutine, so this is a stack.
thread_local JoinCell* tls_unclaimed = nullptr;

}  // namespace

JoinCell* JoinCell::of_frame(void* frame, std::size_t frame_size) noexcept {
  return std::launder(
      reinterpret_cast<JoinCell*>(static_cast<char*>(frame) + cell_offset(frame_size)));
}

void JoinCell::free_allocation() noexcept {
  const std::size_t size = frame_size;
  char* frame = reinterpret_cast<char*>(this) - cell_offset(size);
  this->~JoinCell();
  ::operator delete(frame, allocation_size(size));
}

void* PromiseBase::operator new(std::size_t frame_size) {
  void* frame = ::operator new(allocation_size(frame_size));
  auto* cell = ::new (static_cast<char*>(frame) + cell_offset(frame_size)) JoinCell;
  cell->frame_size = frame_size;
  cell->unclaimed_below = std::exchange(tls_unclaimed, cell);
  return frame;
}

void PromiseBase::operator delete(void* frame, std::size_t frame_size) noexcept {
  JoinCell* cell = JoinCell::of_frame(frame, frame_size);
  // A parameter copy that threw: the promise never claimed its cell.
  if (tls_unclaimed == cell) tls_unclaimed = cell->unclaimed_below;
  // A spawned task's allocation outlives its coroutine until the outcome has been taken.
  if (cell->state.load(std::memory_order_acquire) != kNotSpawned) return;
  cell->free_allocation();
}

PromiseBase::PromiseBase() noexcept : join_cell_(tls_unclaimed) {
  assert(join_cell_ != nullptr && "a task promise constructed outside its frame");
  tls_unclaimed = join_cell_->unclaimed_below;
}

}  // namespace korvo::detail
