/*
 * Chains nodes through their own next pointers, so queuing allocates nothing and a node can sit in
 * only one list at a time. The list owns no nodes.
 */
#pragma once
// An intrusive FIFO list of schedule nodes; not synchronised.

#include <cstddef>
#include <korvo/runtime/executor.hpp>

namespace korvo::detail {

class NodeList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }

  void push_back(ScheduleNode* node) noexcept {
    node->next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    ++size_;
  }

  void splice_back(NodeList& other) noexcept {
    if (other.empty()) return;
    if (tail_ != nullptr) {
      tail_->next = other.head_;
    } else {
      head_ = other.head_;
    }
    tail_ = other.tail_;
    size_ += other.size_;
    // Emptying the source leaves the moved nodes reachable from one list only.
    other = NodeList{};
  }

  ScheduleNode* pop_front() noexcept {
    ScheduleNode* node = head_;
    if (node == nullptr) return nullptr;
    head_ = node->next;
    // Without this, the next push_back would link onto the node just removed and leave head_ null.
    if (head_ == nullptr) tail_ = nullptr;
    --size_;
    return node;
  }

 private:
  ScheduleNode* head_ = nullptr;
  ScheduleNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvo::detail
