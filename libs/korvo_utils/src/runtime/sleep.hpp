#pragma once
// Sleeps for tasks, on the runtime's timers (detail/timer_service.hpp: sharded per calling thread,
// expired by a timer thread of their own, never by the I/O thread):
//
//   co_await sleep_for(std::chrono::milliseconds(50));
//   co_await sleep_until(deadline, stop_source.get_token());
//
// - Awaitable in any task that runs on a runtime's worker pool or under its `block_on`; the
//   sleeping task resumes on the executor it was suspended on (a worker, or the `block_on` thread),
//   never on the timer thread. Awaited elsewhere (a thread or executor outside any runtime, or a
//   bare `Scheduler`), it throws `std::logic_error`.
// - A deadline already reached (a zero or negative duration) completes at once, without suspending
//   or touching the timers: a loop of such sleeps never yields its thread.
// - A sleep that suspends allocates one small record, which its wake-up is posted in and which
//   lives until the sleep has resumed (or, abandoned, until its executor has run the wake-up).
// - `sleep_for` counts its duration from the call, not from the `co_await`.
// - Cancellable with `stop`: a stop already requested when the sleep is awaited wins, whatever the
//   deadline, and the sleep throws `korvo::OperationCancelled` without suspending. A stop requested
//   while it waits, from any thread or task, takes its entry out of its shard and posts the sleeper
//   to its own executor (never resuming it inline), where the sleep throws `OperationCancelled`,
//   early. When the stop races with the expiry, exactly one wins, under the shard's lock: if the
//   timer had already fired when the stop reached it, the sleep completes normally. With an empty
//   token (the default) nothing is registered for cancellation.
// - Abandonment (destroying the frame while it sleeps) is sound where abandoning a lock request is
//   (rw_lock.hpp: on a single-threaded executor, from its thread, between its steps): an armed
//   timer is taken out; one that has fired leaves its record in the executor's queue, which frees
//   it when it runs it.
// - At runtime shutdown the timer thread stops first: a sleep still pending never completes, even
//   when its stop is requested later, and its coroutine stays suspended as the pool's destructor
//   describes (scheduler.hpp). A stop requested then, or after the runtime is gone, is still sound:
//   the pending entry is orphaned and keeps the timers' shards alive until it is let go.

#include <chrono>
#include <korvo/runtime/task.hpp>
#include <stop_token>

namespace korvo {

// Throws std::logic_error outside a runtime and `OperationCancelled` on a stop (see above).
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});
Task<void> sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop = {});

}  // namespace korvo
