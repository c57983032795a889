/*
 * Keeps the current executor in a thread-local pointer; each scope restores the one it replaced,
 * so nested scopes must end in reverse order.
 */
#include <korvo/runtime/executor.hpp>

namespace korvo {
namespace {
thread_local Executor* tls_current_executor = nullptr;
}  // namespace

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
