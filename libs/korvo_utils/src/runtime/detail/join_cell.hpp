#pragma once
// Where a spawned task's outcome waits for its join handle: a small allocation of its own, made by
// the spawning thread and freed by whoever takes the outcome, so that the task's frame can go as
// soon as the task ends. Kept in the frame instead, a million finished tasks waiting for their
// join held a million frames of a few hundred bytes each, where their outcomes need 16 bytes each.

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>

namespace korvo::detail {

// Join state of a spawned task, in one word: one of the constants below; the address of the share
// of a join's countdown (a `JoinShard`) that the task counts itself down on; or the address of the
// one join that waits for it alone (a `JoinWait`), tagged with `kJoinWaitTag`.
enum JoinState : std::uintptr_t {
  kJoinRunning = 0,
  kJoinCompleted = 1,
  kJoinDetached = 2,
  // A cancellable join's stop came while the join was setting up, before it could wait: the join
  // sees this where it meant to put its address, and gives up. The ending task treats it as
  // running.
  kJoinStopped = 3,
  kJoinWaitTag = 4,
};
// Below this, a state is one of the constants; both kinds of address are aligned past it.
inline constexpr std::uintptr_t kJoinAddressAlignment = 8;

// The cell of a `Task<void>`: two words.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) JoinCell {
  std::atomic<std::uintptr_t> state{kJoinRunning};
  std::exception_ptr failure;
};

// The cell of a `Task<T>`, for a T other than void: the ending task moves its value in before its
// frame goes. Code that knows only a plain `JoinCell` (a task that ends detached, or that shutdown
// cancels) frees it through `free`.
struct TypedJoinCellBase : JoinCell {
  void (*free)(TypedJoinCellBase& cell) noexcept = nullptr;
};

template <class T>
struct TypedJoinCell : TypedJoinCellBase {
  // The value moves from the frame into the cell on the worker that ends the task, and out to the
  // joiner inside a resumption: neither has anywhere to send an exception.
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "a spawned task's result type must be nothrow move constructible");

  TypedJoinCell() noexcept {
    free = [](TypedJoinCellBase& cell) noexcept { delete static_cast<TypedJoinCell*>(&cell); };
  }

  // Set when the task returned; empty when it failed, was cancelled, or its value was taken.
  std::optional<T> value;
};

template <class T>
using JoinCellFor = std::conditional_t<std::is_void_v<T>, JoinCell, TypedJoinCell<T>>;

}  // namespace korvo::detail
