#include <chrono>
#include <korvo/cache/redis/wall_clock.hpp>
#include <limits>

namespace korvo::redis {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

// Points read from the clock are since boot, far below the 584 years that overflow this.
std::uint64_t nanoseconds_of(Instant point) noexcept {
  return point.seconds * kNanosecondsPerSecond + point.nanoseconds;
}

}  // namespace

ClockReadings ClockReadings::now() {
  const Instant monotonic = Instant::now();
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  return ClockReadings{monotonic,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()};
}

WallNanoseconds wall_time_of(Instant point, const ClockReadings& now) noexcept {
  if (point >= now.monotonic) return now.wall;
  const std::uint64_t age = nanoseconds_of(now.monotonic) - nanoseconds_of(point);
  // How far the wall reading lies above the least representable time (a wrapped subtraction, as
  // below); an age beyond it saturates there.
  constexpr auto kEarliest = std::numeric_limits<WallNanoseconds>::min();
  const std::uint64_t room =
      static_cast<std::uint64_t>(now.wall) - static_cast<std::uint64_t>(kEarliest);
  if (age >= room) return kEarliest;
  return static_cast<WallNanoseconds>(static_cast<std::uint64_t>(now.wall) - age);
}

Instant instant_of(WallNanoseconds wall, const ClockReadings& now) noexcept {
  if (wall >= now.wall) return now.monotonic;
  // The difference of two signed 64-bit numbers, the larger first, fits in an unsigned one; the
  // unsigned subtraction wraps to exactly it.
  const std::uint64_t age = static_cast<std::uint64_t>(now.wall) - static_cast<std::uint64_t>(wall);
  const std::uint64_t current = nanoseconds_of(now.monotonic);
  if (age >= current) return Instant{};
  const std::uint64_t point = current - age;
  return Instant{point / kNanosecondsPerSecond,
                 static_cast<std::uint32_t>(point % kNanosecondsPerSecond)};
}

}  // namespace korvo::redis
