#pragma once
// The scheduler's shared queue for work that arrives from outside a worker's own queue: spawns and
// resumptions from threads that are not workers and have no run queue of their own, I/O
// completions, the overflow of a full run queue, and what a backing-off worker hands over. A mutex
// that spins before it sleeps guards it; an atomic count lets idle workers check for work without
// taking it.
//
// Nodes arrive in two forms, each kept first in, first out: linked through the nodes themselves,
// which costs no allocation, and in chunks of pointers, which a driving thread's overflowing queue
// fills. Taking a chunk's nodes reads only the chunk: a long backlog of linked nodes is a chain of
// cache misses, one per node, walked under the mutex, and the nodes of a driving thread's backlog
// were last written by that thread, on another core. Takes alternate between the two forms, so
// neither waits on the other for long. A chunk records which driving queue filled it: a worker that
// takes from that queue takes its overflow here first, so its tasks still start in order.
//
// Chunks come from slabs that the queue allocates and keeps until it is destroyed, and go back to
// a free list once taken: its memory is that of the largest backlog it has held, a kilobyte per
// 126 nodes. Allocated one by one, chunks come and go by the thousand while a backlog lasts, in
// among the driving thread's other allocations, and left its heap fragmented: 12 MiB more peak
// memory in a run of a million tasks.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <korvo/runtime/detail/adaptive_mutex.hpp>
#include <korvo/runtime/detail/node_list.hpp>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace korvo::detail {

// Up to kCapacity node pointers, taken from the front; a kilobyte in all. The pointers are left
// unset: slabs of chunks are made for overwrite, and a slot is read only once written.
struct NodeChunk {  // NOLINT(cppcoreguidelines-pro-type-member-init)
  static constexpr std::size_t kCapacity = 126;

  NodeChunk* next = nullptr;
  std::uint32_t source = 0;  // the driving queue whose overflow it holds
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::array<ScheduleNode*, kCapacity> nodes;
};

class InjectQueue {
 public:
  static constexpr std::size_t kChunksPerSlab = 2048;
  // Driving queues that fill chunks: a chunk's `source` is below this.
  static constexpr std::uint32_t kSources = 4;

  InjectQueue() = default;
  InjectQueue(const InjectQueue&) = delete;
  InjectQueue& operator=(const InjectQueue&) = delete;
  ~InjectQueue() = default;

  void push(NodeList& batch) noexcept {
    const std::size_t count = batch.size();
    std::lock_guard lock(mutex_);
    list_.splice_back(batch);
    size_.fetch_add(count, std::memory_order_release);
  }

  // An empty chunk of this queue's, to fill and push, or to give back. Throws std::bad_alloc when
  // a new slab is needed and cannot be had.
  NodeChunk& take_chunk() {
    std::lock_guard lock(mutex_);
    if (free_chunks_ != nullptr) {
      NodeChunk& chunk = *std::exchange(free_chunks_, free_chunks_->next);
      chunk.next = nullptr;
      chunk.begin = chunk.end = 0;
      return chunk;
    }
    if (slabs_.empty() || slab_used_ == kChunksPerSlab) {
      auto slab = std::make_unique_for_overwrite<NodeChunk[]>(kChunksPerSlab);
      slabs_.push_back(std::move(slab));
      slab_used_ = 0;
    }
    return slabs_.back()[slab_used_++];
  }

  // Queues what `chunk` holds behind the chunks already queued; an empty one goes back at once.
  void push(NodeChunk& chunk) noexcept {
    const std::size_t count = chunk.end - chunk.begin;
    std::lock_guard lock(mutex_);
    if (count == 0) {
      free_locked(chunk);
      return;
    }
    (chunks_tail_ != nullptr ? chunks_tail_->next : chunks_head_) = &chunk;
    chunks_tail_ = &chunk;
    source_chunks_[chunk.source].fetch_add(1, std::memory_order_relaxed);
    size_.fetch_add(count, std::memory_order_release);
  }

  // Takes up to `out.size()` nodes from the front of one of the two forms into `out`; returns how
  // many, which is fewer than asked only when that form ran out, and none only when the queue is
  // empty. Given a `source`, takes only from the oldest chunk that source filled, if any.
  std::size_t pop(std::span<ScheduleNode*> out, std::uint32_t source = kAnySource) noexcept {
    if (empty()) return 0;
    // Seen without the lock, a source with no chunk queued is passed over at once: looking for one
    // walks the chunks of all.
    if (source != kAnySource && source_chunks_[source].load(std::memory_order_relaxed) == 0)
      return 0;
    std::lock_guard lock(mutex_);
    if (source != kAnySource) {
      NodeChunk* before = nullptr;
      for (NodeChunk* chunk = chunks_head_; chunk != nullptr; chunk = chunk->next) {
        if (chunk->source == source) return take_locked(*chunk, before, out);
        before = chunk;
      }
      return 0;
    }
    chunk_turn_ = !chunk_turn_;
    if (chunks_head_ != nullptr && (chunk_turn_ || list_.empty())) {
      return take_locked(*chunks_head_, nullptr, out);
    }
    std::size_t taken = 0;
    while (taken < out.size() && !list_.empty()) out[taken++] = list_.pop_front();
    size_.fetch_sub(taken, std::memory_order_seq_cst);
    return taken;
  }

  static constexpr std::uint32_t kAnySource = UINT32_MAX;

  bool empty() const noexcept { return size_.load(std::memory_order_acquire) == 0; }
  // Sequentially consistent, with the take in pop: a producer that waits for the queue to shrink
  // pairs it with an announcement of its own (see Scheduler::wait_for_backlog).
  std::size_t size() const noexcept { return size_.load(std::memory_order_seq_cst); }

 private:
  // Takes from the front of `chunk`, which follows `before` in the queue (nullptr: it is first).
  std::size_t take_locked(NodeChunk& chunk, NodeChunk* before,
                          std::span<ScheduleNode*> out) noexcept {
    const std::size_t taken = std::min<std::size_t>(out.size(), chunk.end - chunk.begin);
    std::copy_n(chunk.nodes.begin() + chunk.begin, taken, out.begin());
    chunk.begin += static_cast<std::uint32_t>(taken);
    if (chunk.begin == chunk.end) {
      (before != nullptr ? before->next : chunks_head_) = chunk.next;
      if (chunks_tail_ == &chunk) chunks_tail_ = before;
      source_chunks_[chunk.source].fetch_sub(1, std::memory_order_relaxed);
      free_locked(chunk);
    }
    size_.fetch_sub(taken, std::memory_order_seq_cst);
    return taken;
  }

  void free_locked(NodeChunk& chunk) noexcept {
    chunk.next = free_chunks_;
    free_chunks_ = &chunk;
  }

  AdaptiveMutex mutex_;
  NodeList list_;
  NodeChunk* chunks_head_ = nullptr;
  NodeChunk* chunks_tail_ = nullptr;
  bool chunk_turn_ = false;
  std::array<std::atomic<std::uint32_t>, kSources> source_chunks_{};  // queued chunks per source
  std::atomic<std::size_t> size_{0};
  // Chunk storage: every chunk lives in a slab, and is queued, free, or held by one producer.
  std::vector<std::unique_ptr<NodeChunk[]>> slabs_;
  std::size_t slab_used_ = 0;
  NodeChunk* free_chunks_ = nullptr;
};

}  // namespace korvo::detail
