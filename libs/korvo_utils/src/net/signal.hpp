#pragma once
// Waits for a process signal, for a service's graceful stop:
//
//   const int signal = co_await net::wait_for_signal({SIGINT, SIGTERM}, stop);
//
// - Yields the number of the first of `signals` delivered to the process once the wait has started
//   on the runtime's I/O thread; the task resumes on its own executor. Built on a Boost.Asio
//   `signal_set` of that thread, so the signal's own handler does nothing but wake it.
// - The signals are caught only while a wait is pending: before the wait starts (the I/O thread
//   starts it soon after the `co_await`) and after it has completed, a signal has its default
//   effect (SIGINT and SIGTERM end the process). Start the wait before the service does anything
//   worth stopping gracefully, and wait again for a second signal if that one should not kill.
// - Cancellable through `stop` as every network operation is (stream.hpp): `OperationCancelled`,
//   on the task's executor; abandoning the waiting task is sound. A signal number that cannot be
//   caught throws `NetError` (`invalid_argument`). Awaited outside a runtime, std::logic_error.
// - g++ 12 rejects a braced list anywhere inside a `co_await` expression ("array used as
//   initializer"): name the list first (`const std::vector<int> signals{SIGINT, SIGTERM};`), or
//   make the task outside the `co_await` (spawning it, or inside an operation's lambda).

#include <korvo/runtime/task.hpp>
#include <stop_token>
#include <vector>

namespace korvo::net {

Task<int> wait_for_signal(std::vector<int> signals, std::stop_token stop = {});

}  // namespace korvo::net
