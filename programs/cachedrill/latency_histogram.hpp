#pragma once
// Latencies of many operations in a fixed amount of memory, in the log-linear layout of
// HdrHistogram: every value is kept to 3 significant digits.
//
// Values are whole nanoseconds. Those below 2048 ns each have a counter of their own; above, each
// power-of-two range [2^k, 2^(k+1)) is cut into 1024 counters of equal width, so a counter's width
// is at most 1/1024 of the values it holds: a percentile is off by less than 0.1% of itself.
// Values from 2^40 ns (about 18 minutes, far past any operation's timeout) share the last counter;
// the largest value recorded is kept exactly besides. The counters take 248 KiB.
//
// Not thread-safe: each recording thread keeps its own histogram, and the phase adds them up at
// its end (see LatencyRecorder).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cachedrill {

class LatencyHistogram {
 public:
  // Every value from 0 to this is kept to 3 significant digits.
  static constexpr std::uint64_t kHighestTracked = (std::uint64_t{1} << 40) - 1;

  LatencyHistogram();

  // A negative duration (a clock read out of order) counts as zero.
  void record(std::chrono::nanoseconds latency) noexcept;
  // Adds every value that `other` recorded.
  void add(const LatencyHistogram& other) noexcept;
  // Forgets every value, keeping the memory.
  void clear() noexcept;

  std::uint64_t count() const noexcept { return count_; }
  // The largest value recorded, exactly; zero when none was.
  std::chrono::nanoseconds max() const noexcept;
  // The value at or below which `percentile` (0 to 100) percent of the recorded values lie: the
  // highest value that the counter of the value of that rank holds, and never above `max()`. The
  // smallest value's for 0, `max()` for 100; zero when nothing was recorded.
  std::chrono::nanoseconds at_percentile(double percentile) const noexcept;

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace cachedrill
