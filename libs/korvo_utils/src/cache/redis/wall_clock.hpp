#pragma once
// Points of the monotonic clock carried between hosts as wall-clock times. A monotonic point means
// nothing on another host (each counts from its own boot), so a point leaves as the wall-clock time
// of the same age and comes back as the monotonic point of that age on the reading host.
//
// Error bound: on the reading host the point's age is off by the offset between the two hosts'
// wall clocks, plus the time between the paired readings of the two clocks on each side (read
// back to back, under a microsecond as a rule), plus any step of a wall clock (a manual set or an
// NTP jump, not its slewing) between the two conversions. On one host only the readings' gaps and
// steps count. A point that would lie before the reading host's monotonic origin (older than its
// uptime) comes back as the origin; one that would lie after now (a wall clock behind the other
// host's) comes back as now.

#include <cstdint>
#include <korvo/cache/instant.hpp>

namespace korvo::redis {

// Nanoseconds since the Unix epoch, signed: a point before 1970 stays representable.
using WallNanoseconds = std::int64_t;

// The two clocks read once, back to back.
struct ClockReadings {
  Instant monotonic;
  WallNanoseconds wall = 0;

  // Throws korvo::Failure when the monotonic clock cannot be read.
  static ClockReadings now();
};

// The wall-clock time of `point`. A point after `now.monotonic` is taken as `now`: the points
// carried are of the past, and a later one would come back as now anyway.
WallNanoseconds wall_time_of(Instant point, const ClockReadings& now) noexcept;

// The monotonic point of `wall`, between the clock's origin and `now.monotonic`.
Instant instant_of(WallNanoseconds wall, const ClockReadings& now) noexcept;

}  // namespace korvo::redis
