#include <boost/unordered/unordered_flat_set.hpp>
#include <korvo/runtime/executor.hpp>
#include <mutex>
#include <shared_mutex>

namespace korvo {
namespace {
thread_local Executor* tls_current_executor = nullptr;

// The lifetimes of the executors that announce theirs and are still there. Numbers are never
// reused, so an executor built where a gone one was is not taken for it.
struct LiveExecutors {
  std::shared_mutex mutex;
  boost::unordered_flat_set<std::uint64_t> live;
  std::uint64_t next = 1;
};

LiveExecutors& live_executors() {
  static LiveExecutors executors;
  return executors;
}
}  // namespace

namespace detail {

LiveExecutor::LiveExecutor() {
  LiveExecutors& executors = live_executors();
  const std::lock_guard lock(executors.mutex);
  lifetime_ = executors.next++;
  executors.live.insert(lifetime_);
}

LiveExecutor::~LiveExecutor() {
  LiveExecutors& executors = live_executors();
  // Waits for posts under way: none touches the executor afterwards.
  const std::lock_guard lock(executors.mutex);
  executors.live.erase(lifetime_);
}

void post_unless_gone(Executor& home, std::uint64_t lifetime, ScheduleNode& node,
                      bool handoff) noexcept {
  auto post = [&] {
    if (handoff) {
      home.post_handoff(node);
    } else {
      home.post(node);
    }
  };
  if (lifetime == 0) {
    post();
    return;
  }
  LiveExecutors& executors = live_executors();
  const std::shared_lock lock(executors.mutex);
  if (executors.live.contains(lifetime)) post();
}

}  // namespace detail

Executor* current_executor() noexcept {
  return tls_current_executor;
}

CurrentExecutorScope::CurrentExecutorScope(Executor* executor) noexcept
    : previous_(tls_current_executor) {
  tls_current_executor = executor;
}

CurrentExecutorScope::~CurrentExecutorScope() {
  tls_current_executor = previous_;
}

}  // namespace korvo
