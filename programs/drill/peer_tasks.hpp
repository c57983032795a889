#pragma once
// The per-peer tasks of the drill, for any cache: each derives its peer's id from its index when it
// runs, awaits exactly one cache operation, releases what it holds and ends. They write nothing; a
// task whose operation throws (a networked cache that cannot be reached) or whose record cannot be
// created ends alone with that exception.
//
// `Tally` is told of each operation as it completes, whether it succeeded or threw: a program that
// shows its progress counts there. `NoTally` compiles to nothing, leaving the tasks as lean as if
// there were no hook. GCC lays out template instances that several files may share without
// splitting their cold paths off; a program that wants its tasks compiled as its own functions
// instantiates them with an empty tally declared in an unnamed namespace (see peerdrill).

#include <concepts>
#include <coroutine>
#include <cstdint>
#include <korvo/cache/peer_cache.hpp>
#include <korvo/runtime/task.hpp>
#include <string>
#include <utility>

#include "peer_id.hpp"

namespace drill {

using korvo::Task;

template <class Tally>
concept OperationTally = requires {
  Tally::operation_done();
};

struct NoTally {
  static void operation_done() noexcept {}
};

namespace detail {

// Awaits a cache operation, tells `Tally` when it has completed, and releases its result as soon as
// it is resumed, so that the awaiting frame keeps no room for the result.
template <class T, OperationTally Tally>
class Completion {
 public:
  explicit Completion(Task<T> operation) noexcept : operation_(std::move(operation)) {}
  // Makes the operation in place, with `start()`: the awaiter is the awaiting frame's own slot, so
  // the operation object is written there directly.
  template <std::invocable Start>
  explicit Completion(Start start) : operation_(start()) {}

  bool await_ready() const { return operation_.await_ready(); }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    return operation_.await_suspend(caller);
  }
  void await_resume() {
    Tally::operation_done();
    operation_.await_resume();
  }

 private:
  Task<T> operation_;
};

// Formats the id and creates the record, then starts the insert, which takes the id over. The id
// is formatted here rather than in the task so that the task's frame, which every pending task
// keeps, holds no room for it.
template <korvo::PeerCache Cache, OperationTally Tally>
Completion<bool, Tally> start_insert(const Cache& cache, std::int32_t index,
                                     korvo::PeerHandle& peer) {
  std::string id = PeerId(index).text();
  peer = korvo::CachedPeer::create();
  return Completion<bool, Tally>([&] { return cache.insert(std::move(id), peer); });
}

// Start operations that borrow `id`, which the caller keeps until the operation ends. The view of
// the id is made here, so that the task's frame keeps no room for it.
template <korvo::PeerCache Cache, OperationTally Tally>
Completion<korvo::PeerHandle, Tally> start_get(const Cache& cache, const PeerId& id) {
  return Completion<korvo::PeerHandle, Tally>(cache.get(id.view()));
}

template <korvo::PeerCache Cache, OperationTally Tally>
Completion<korvo::PeerHandle, Tally> start_remove(const Cache& cache, const PeerId& id) {
  return Completion<korvo::PeerHandle, Tally>(cache.remove(id.view()));
}

}  // namespace detail

// Each task awaits its one operation in a single expression, so that its frame holds little more
// than its inputs and what the operation borrows: the record's handle, or the id.

// Stores a new record with its initial values under the peer's id (replacing any record there).
template <korvo::PeerCache Cache, OperationTally Tally = NoTally>
Task<void> insert_peer(Cache cache, std::int32_t index) {
  korvo::PeerHandle peer;
  co_await detail::start_insert<Cache, Tally>(cache, index, peer);
}

// Fetches the peer's record, if any, and drops it unread.
template <korvo::PeerCache Cache, OperationTally Tally = NoTally>
Task<void> read_peer(Cache cache, std::int32_t index) {
  const PeerId id(index);
  co_await detail::start_get<Cache, Tally>(cache, id);
}

// Takes the peer's entry out of the cache and drops its record, if any.
template <korvo::PeerCache Cache, OperationTally Tally = NoTally>
Task<void> remove_peer(Cache cache, std::int32_t index) {
  const PeerId id(index);
  co_await detail::start_remove<Cache, Tally>(cache, id);
}

}  // namespace drill
