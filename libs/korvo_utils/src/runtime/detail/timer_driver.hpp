#pragma once
// The I/O driver and timer service of the runtime the calling thread runs tasks for, and the
// deadlines that waits on it compute.

#include <chrono>
#include <korvo/runtime/detail/timer_service.hpp>

namespace korvo {
class IoDriver;
}  // namespace korvo

namespace korvo::detail {

// The I/O driver, and its timers, of the pool or `block_on` the calling thread runs for. Throws
// std::logic_error, naming `caller`, anywhere else (a thread or executor outside any runtime, or a
// bare `Scheduler`).
IoDriver& current_io_driver(const char* caller);
TimerService& current_timers(const char* caller);

// `duration` from now, saturated so that a duration of "for ever" does not overflow the clock; now
// itself for a zero or negative duration.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration duration);

}  // namespace korvo::detail
