#pragma once
// How tasks on any thread hand requests to one consumer thread (a connection's I/O thread) and wake
// it only when nothing else is bound to make it look.
//
// - Submitters push onto one of `kStacks` lock-free stacks, each on a line of its own, newest
//   first; a submitting thread keeps to one stack. With one stack for all, every request of every
//   worker was a transfer of that line, and the submissions took a tenth of a run's CPU time on 15
//   cores. Requests of one thread thus reach the consumer in the order they were submitted; those
//   of different threads were never ordered.
// - The wake flag says the consumer is bound to look at the stacks again anyway (a wake posted, a
//   write in flight, a connection being made). A submitter, after its push, claims the wake only
//   when the flag is clear, and then posts it: one wake per idle spell of the consumer, not one per
//   request. The consumer, with nothing left to do, clears the flag and then looks at every stack
//   once more (a Dekker handshake with the submitters' push-then-read, all sequentially
//   consistent): either it sees the push, or the submitter sees the flag clear and wakes it. So no
//   request is left in a stack while the consumer is idle.
// - A submitter counts itself on its stack from before its request can be seen until after its
//   last touch of what owns the stacks: a request may complete, its task resume and the owner go
//   while its submitter still reads the flag. The destructor waits out every count.
//
// `Sync` supplies the atomics and the wait for a count to reach zero: the thread's yield for the
// connection, visible steps of the interleaving explorer for its tests. `Node` links through its
// `link` member.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace korvo::redis::detail {

template <class Node, class Sync>
class BasicSubmissionStacks {
  struct Stack;

 public:
  static constexpr std::size_t kStacks = 16;

  BasicSubmissionStacks() = default;
  ~BasicSubmissionStacks() {
    for (Stack& stack : stacks_) Sync::wait_for_zero(stack.submitting);
  }
  BasicSubmissionStacks(const BasicSubmissionStacks&) = delete;
  BasicSubmissionStacks& operator=(const BasicSubmissionStacks&) = delete;

  // The submitter's side. A submitter picks its stack once (`stack` is reduced modulo `kStacks`),
  // enters it before its node can be seen by anyone, pushes at most once, claims the wake after the
  // push, and leaves after its last touch of the owner.
  class [[nodiscard]] Submitter {
   public:
    Submitter(BasicSubmissionStacks& stacks, std::size_t stack) noexcept
        : stacks_(stacks), stack_(stacks.stacks_[stack % kStacks]) {
      stack_.submitting.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Submitter() { stack_.submitting.fetch_sub(1, std::memory_order_release); }
    Submitter(const Submitter&) = delete;
    Submitter& operator=(const Submitter&) = delete;

    void push(Node& node) noexcept {
      Node* top = stack_.top.load(std::memory_order_relaxed);
      do {
        node.link = top;
      } while (!stack_.top.compare_exchange_weak(top, &node, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed));
    }
    // True when this submitter must wake the consumer: nothing else is bound to make it look.
    bool claim_wake() noexcept {
      return !stacks_.wake_pending_.load(std::memory_order_seq_cst) &&
             !stacks_.wake_pending_.exchange(true, std::memory_order_seq_cst);
    }

   private:
    BasicSubmissionStacks& stacks_;
    Stack& stack_;
  };

  // The consumer's side: one thread only.

  // Calls `append(oldest, newest)` for each stack that holds nodes, with its nodes linked oldest
  // first, and empties it.
  template <class Append>
  void take(Append&& append) noexcept {
    for (Stack& stack : stacks_) {
      // Only the consumer empties a stack, so one seen holding nodes still holds them here.
      if (stack.top.load(std::memory_order_relaxed) == nullptr) continue;
      Node* newest_first = stack.top.exchange(nullptr, std::memory_order_seq_cst);
      Node* const newest = newest_first;
      Node* oldest_first = nullptr;
      while (newest_first != nullptr) {
        Node* next = newest_first->link;
        newest_first->link = oldest_first;
        oldest_first = newest_first;
        newest_first = next;
      }
      append(oldest_first, newest);
    }
  }

  // Sets the flag: the consumer is bound to look again (a connection being made), so submitters
  // post no wake meanwhile.
  void hold_wake() noexcept { wake_pending_.store(true, std::memory_order_seq_cst); }

  // Nothing to do: lets the next submitter wake the consumer, then looks once more, for one that
  // pushed before the flag was clear. True when there is something after all, and the flag is set
  // again by the consumer itself (false when a submitter set it first: its wake is on the way).
  bool go_idle() noexcept {
    wake_pending_.store(false, std::memory_order_seq_cst);
    bool pushed = false;
    for (const Stack& stack : stacks_) {
      if (stack.top.load(std::memory_order_seq_cst) != nullptr) {
        pushed = true;
        break;
      }
    }
    return pushed && !wake_pending_.exchange(true, std::memory_order_seq_cst);
  }

 private:
  struct alignas(64) Stack {
    typename Sync::template Atomic<Node*> top{nullptr};
    typename Sync::template Atomic<std::uint32_t> submitting{0};
  };

  std::array<Stack, kStacks> stacks_;
  alignas(64) typename Sync::template Atomic<bool> wake_pending_{false};
};

// The connection's: std::atomic, and a yield while a submitter finishes.
struct ThreadSync {
  template <class T>
  using Atomic = std::atomic<T>;
  static void wait_for_zero(const std::atomic<std::uint32_t>& count) noexcept {
    while (count.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
};

}  // namespace korvo::redis::detail
