#pragma once
// Sends the frames of ended tasks back to the driving threads, to be freed there.
//
// A driving thread allocates a frame per spawned task and a worker ends the task. Freed on the
// worker, each frame is a free into another thread's heap: an atomic update of a line that the
// spawning thread keeps writing, which measured about a quarter slower for short tasks. Kept until
// the join instead, a million finished tasks held a million frames. So a worker collects ended
// frames in a batch of its own and pushes each full batch onto a shared stack with one
// compare-and-swap; a driving thread takes the whole stack whenever it spawns, and frees the
// frames into its own heap, where its next spawns find them again. There is one stack: with
// several driving threads, a frame is freed by whichever takes it.
//
// While no driving thread is there to take them (none is, or all sleep), batches are freed by the
// worker that fills them. A batch that a worker pushed just as the last taker left waits on the
// stack (one per worker at most) until a driving thread takes the stack again or the pool is
// destroyed.

#include <array>
#include <atomic>
#include <cstddef>
#include <korvo/runtime/task.hpp>
#include <new>

namespace korvo::detail {

class FrameReturn {
  // Links kAhead apart in a batch: the thread that frees a batch fetches that far ahead. A worker
  // wrote every link last, so each is a cache miss for that thread, and one after the other they
  // took longer than the rest of its spawns.
  static constexpr std::size_t kAhead = 8;

  // What an ended frame's allocation holds while it waits to be freed.
  struct Link {
    Link* next;
    Link* ahead;  // the link kAhead further on in the same batch, if any
    bool aligned_new;
    static Link* over(FrameHeader& header) noexcept {
      const FrameAllocation allocation = end_header(header);
      return ::new (allocation.start) Link{nullptr, nullptr, allocation.aligned_new};
    }
  };

 public:
  FrameReturn() = default;
  FrameReturn(const FrameReturn&) = delete;
  FrameReturn& operator=(const FrameReturn&) = delete;
  ~FrameReturn() { free_returned(); }

  // One worker's frames, not yet handed over.
  class Batch {
   public:
    // The first kAhead frames of each batch are fetched one after the other: a batch of 64 spent
    // an eighth of its frames that way, and a million trivial spawns and joins took a tenth longer.
    static constexpr std::size_t kSize = 256;

    explicit Batch(FrameReturn& destination) noexcept : destination_(destination) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { flush(); }

    // Takes the allocation of an ended task's frame, whose coroutine is gone.
    void add(FrameHeader& header) noexcept {
      Link* link = Link::over(header);
      link->next = head_;
      // The batch grows at its head, so the link kAhead further on is the one added kAhead ago.
      Link*& added_kahead_ago = recent_[size_ % kAhead];
      link->ahead = added_kahead_ago;
      added_kahead_ago = link;
      if (head_ == nullptr) tail_ = link;
      head_ = link;
      if (++size_ == kSize) flush();
    }

    // Hands the frames over, or frees them here while no driving thread takes them.
    void flush() noexcept {
      if (head_ == nullptr) return;
      if (destination_.takers_.load(std::memory_order_acquire) == 0) {
        free_list(head_);
      } else {
        destination_.push(*head_, *tail_);
      }
      head_ = tail_ = nullptr;
      size_ = 0;
      recent_.fill(nullptr);
    }

   private:
    FrameReturn& destination_;
    Link* head_ = nullptr;
    Link* tail_ = nullptr;
    std::size_t size_ = 0;
    std::array<Link*, kAhead> recent_{};
  };

  // A driving thread comes to take frames, or leaves; one that leaves takes what waits first.
  void add_taker() noexcept { takers_.fetch_add(1, std::memory_order_acq_rel); }
  void remove_taker() noexcept {
    takers_.fetch_sub(1, std::memory_order_acq_rel);
    free_returned();
  }

  // The calling worker's batch, or null on threads that are not workers.
  static Batch*& this_thread_batch() noexcept {
    static thread_local Batch* batch = nullptr;
    return batch;
  }

  // Disposes of an ended spawned task's frame, whose coroutine is gone: into the calling worker's
  // batch when a driving thread spawned it, else freed at once.
  static void release(FrameHeader& header) noexcept {
    Batch* batch = this_thread_batch();
    if (batch != nullptr && header.returns_to_spawner()) {
      batch->add(header);
    } else {
      free_frame_allocation(end_header(header));
    }
  }

  // Frees every frame handed over so far, on the calling thread.
  void free_returned() noexcept {
    if (returned_.load(std::memory_order_relaxed) == nullptr) return;
    free_list(returned_.exchange(nullptr, std::memory_order_acquire));
  }

 private:
  static void free_list(Link* link) noexcept {
    while (link != nullptr) {
      __builtin_prefetch(link->ahead);
      Link* next = link->next;
      free_frame_allocation({link, link->aligned_new});
      link = next;
    }
  }

  void push(Link& head, Link& tail) noexcept {
    Link* top = returned_.load(std::memory_order_relaxed);
    do {
      tail.next = top;
    } while (!returned_.compare_exchange_weak(top, &head, std::memory_order_release,
                                              std::memory_order_relaxed));
  }

  alignas(64) std::atomic<Link*> returned_{nullptr};
  std::atomic<std::size_t> takers_{0};
};

}  // namespace korvo::detail
