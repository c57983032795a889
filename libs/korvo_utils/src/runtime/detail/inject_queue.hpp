#pragma once
// The scheduler's shared queue for work that arrives from outside a worker's own queue: spawns and
// resumptions from threads that are not workers and have no run queue of their own, I/O
// completions, the overflow of a full run queue, and what a backing-off worker hands over. A mutex
// guards the list; an atomic count lets idle workers check for work without taking it.

#include <atomic>
#include <cstddef>
#include <korvo/runtime/detail/node_list.hpp>
#include <mutex>

namespace korvo::detail {

class InjectQueue {
 public:
  void push(NodeList& batch) noexcept {
    const std::size_t count = batch.size();
    std::lock_guard lock(mutex_);
    list_.splice_back(batch);
    size_.fetch_add(count, std::memory_order_release);
  }

  // Takes up to `max` nodes from the front.
  NodeList pop(std::size_t max) noexcept {
    NodeList taken;
    if (empty()) return taken;
    std::lock_guard lock(mutex_);
    while (taken.size() < max && !list_.empty()) taken.push_back(list_.pop_front());
    size_.fetch_sub(taken.size(), std::memory_order_relaxed);
    return taken;
  }

  bool empty() const noexcept { return size_.load(std::memory_order_acquire) == 0; }
  std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  NodeList list_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace korvo::detail
