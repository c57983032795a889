#pragma once
// An awaitable that suspends the awaiting coroutine and re-posts it to its executor at once: on a
// worker, into that worker's run-next slot; on a test executor, behind what is queued there.

#include <coroutine>
#include <korvo/runtime/executor.hpp>

namespace korvo::testing {

struct Yield {
  ScheduleNode node;
  static bool await_ready() noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) noexcept {
    node.handle = handle;
    current_executor()->post(node);
  }
  static void await_resume() noexcept {}
};

}  // namespace korvo::testing
