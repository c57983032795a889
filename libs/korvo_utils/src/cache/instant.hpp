#pragma once
// A point of the monotonic clock: whole seconds and nanoseconds since the clock's origin. It cannot
// lie before the origin, so subtraction is checked.

#include <compare>
#include <cstdint>
#include <optional>

namespace korvo {

struct Instant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  // Reads CLOCK_MONOTONIC. Throws korvo::Failure when the clock cannot be read.
  static Instant now();

  // None when the result would lie before the clock's origin.
  std::optional<Instant> checked_sub_seconds(std::uint64_t amount) const noexcept {
    if (seconds < amount) return std::nullopt;
    return Instant{seconds - amount, nanoseconds};
  }

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// `now` minus one hour, or `now` itself when that would lie before the clock's origin.
Instant one_hour_before(Instant now) noexcept;
// The same, for the current reading of the clock.
Instant one_hour_ago();

}  // namespace korvo
