#include "latency_clock.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace cachedrill {
namespace {

using Steady = std::chrono::steady_clock;

#if defined(__x86_64__)

constexpr auto kFirstMeasure = std::chrono::milliseconds(2);

// Set by `anchor` only, while no timed operation runs.
struct Anchor {
  Steady::time_point first_time{};
  std::uint64_t first_ticks = 0;
  Steady::time_point time{};
  std::uint64_t ticks = 0;
  double nanoseconds_per_tick = 0;
};
Anchor anchor_point;

// Both clocks read as close together as can be: the counter just before and after steady_clock,
// averaged.
void read_both(Steady::time_point& time, std::uint64_t& ticks) {
  const std::uint64_t before = __rdtsc();
  time = Steady::now();
  const std::uint64_t after = __rdtsc();
  ticks = before + (after - before) / 2;
}

double rate_since(const Anchor& from, Steady::time_point time, std::uint64_t ticks) {
  const auto elapsed = std::chrono::duration<double, std::nano>(time - from.first_time).count();
  return elapsed / static_cast<double>(ticks - from.first_ticks);
}

// An invariant counter runs at one rate in every power state, on every core.
bool counter_is_invariant() {
  unsigned int eax = 0;
  unsigned int ebx = 0;
  unsigned int ecx = 0;
  unsigned int edx = 0;
  constexpr unsigned int kInvariantCounter = 1U << 8;
  return __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & kInvariantCounter) != 0;
}

}  // namespace

void LatencyClock::anchor() {
  static const bool invariant = counter_is_invariant();
  if (!invariant) return;
  Anchor& point = anchor_point;
  if (point.nanoseconds_per_tick == 0) {
    read_both(point.first_time, point.first_ticks);
    Steady::time_point time;
    std::uint64_t ticks = 0;
    do {
      read_both(time, ticks);
    } while (time - point.first_time < kFirstMeasure);
    point.nanoseconds_per_tick = rate_since(point, time, ticks);
  }
  read_both(point.time, point.ticks);
  point.nanoseconds_per_tick = rate_since(point, point.time, point.ticks);
}

LatencyClock::time_point LatencyClock::now() noexcept {
  const Anchor& point = anchor_point;
  if (point.nanoseconds_per_tick == 0) return Steady::now();
  // Signed: a core's counter may read a hair behind the anchoring core's.
  const auto ticks = static_cast<double>(static_cast<std::int64_t>(__rdtsc() - point.ticks));
  return point.time +
         std::chrono::nanoseconds(static_cast<std::int64_t>(ticks * point.nanoseconds_per_tick));
}

#else

}  // namespace

void LatencyClock::anchor() {
}

LatencyClock::time_point LatencyClock::now() noexcept {
  return Steady::now();
}

#endif

}  // namespace cachedrill
