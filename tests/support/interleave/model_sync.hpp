#pragma once
// Stand-ins for std::atomic, std::mutex and std::stop_callback whose every operation is a visible
// step of the interleaving explorer: each yields to it first, and a mutex held by another thread
// keeps its waiter from running. Orderings are accepted and ignored (the model is sequentially
// consistent); a weak compare-exchange behaves as a strong one.

#include <atomic>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <utility>

#include "explorer.hpp"

namespace korvo::interleave {

template <class T>
class Atomic {
 public:
  constexpr Atomic(T value = T{}) noexcept
      : value_(value) {}  // NOLINT(google-explicit-constructor)
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;

  T load(std::memory_order = std::memory_order_seq_cst) const {
    yield();
    return value_.load();
  }
  // Not a step: for the conditions of `block_until`, which the explorer evaluates between steps.
  T peek() const { return value_.load(); }
  void store(T value, std::memory_order = std::memory_order_seq_cst) {
    yield();
    value_.store(value);
  }
  T exchange(T value, std::memory_order = std::memory_order_seq_cst) {
    yield();
    return value_.exchange(value);
  }
  T fetch_add(T delta, std::memory_order = std::memory_order_seq_cst) {
    yield();
    return value_.fetch_add(delta);
  }
  T fetch_sub(T delta, std::memory_order = std::memory_order_seq_cst) {
    yield();
    return value_.fetch_sub(delta);
  }
  T fetch_or(T bits, std::memory_order = std::memory_order_seq_cst) {
    yield();
    return value_.fetch_or(bits);
  }
  bool compare_exchange_strong(T& expected, T desired,
                               std::memory_order = std::memory_order_seq_cst,
                               std::memory_order = std::memory_order_seq_cst) {
    yield();
    return value_.compare_exchange_strong(expected, desired);
  }
  bool compare_exchange_weak(T& expected, T desired,
                             std::memory_order success = std::memory_order_seq_cst,
                             std::memory_order failure = std::memory_order_seq_cst) {
    return compare_exchange_strong(expected, desired, success, failure);
  }

 private:
  std::atomic<T> value_;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    block_until(free_);
    owner_ = thread_index();
  }
  void unlock() {
    yield();
    owner_ = kNobody;
  }

 private:
  static constexpr std::size_t kNobody = ~std::size_t{0};
  std::size_t owner_ = kNobody;
  const std::function<bool()> free_ = [this] { return owner_ == kNobody; };
};

// A std::stop_callback whose destructor, like the real one, waits for its callback running on
// another thread, but as a visible step: the real wait would block a thread the explorer believes
// runnable while the callback's thread is stopped, and the run would hang.
template <class Callback>
class StopCallback {
 public:
  template <class C>
  StopCallback(const std::stop_token& token, C&& callback)
      : callback_(token, Run{this, Callback(std::forward<C>(callback))}) {}
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback() { block_until(finished_); }

 private:
  struct Run {
    StopCallback* self;
    Callback callback;
    void operator()() {
      self->running_ = true;
      callback();
      self->running_ = false;
    }
  };
  bool running_ = false;
  const std::function<bool()> finished_ = [this] { return !running_; };
  std::stop_callback<Run> callback_;  // last, so that it is deregistered first
};

}  // namespace korvo::interleave
