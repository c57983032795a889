#include "latency_histogram.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

namespace cachedrill {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kTop = static_cast<std::int64_t>(LatencyHistogram::kHighestTracked);

// What the histogram gives back for `value`: alone with a far larger one, so that the clamp to the
// maximum does not hide the width of the value's counter.
std::int64_t kept_as(std::int64_t value) {
  LatencyHistogram histogram;
  histogram.record(nanoseconds(value));
  histogram.record(nanoseconds(kTop));
  return histogram.at_percentile(50).count();
}

// 3 significant digits: what comes back is the value itself or above it by less than 1/1000 of it;
// below 2048 ns every value is exact.
void expect_kept_to_three_digits(std::int64_t value) {
  const std::int64_t kept = kept_as(value);
  EXPECT_GE(kept, value) << value;
  if (value < 2048) {
    EXPECT_EQ(kept, value);
  } else {
    EXPECT_LT(static_cast<double>(kept - value), static_cast<double>(value) / 1000) << value;
  }
}

TEST(LatencyHistogram, KeepsEveryValueToThreeSignificantDigits) {
  for (const std::int64_t value :
       {0L,       1L,         2L,           999L,           1023L,           1024L,    2047L,
        2048L,    2049L,      2050L,        4095L,          4096L,           4097L,    10'000L,
        123'456L, 1'000'000L, 999'999'999L, 1'000'000'007L, 60'000'000'000L, kTop - 1, kTop}) {
    expect_kept_to_three_digits(value);
  }
  // And 10^4 values spread evenly on a log scale over the whole range.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> exponent(0, std::log2(static_cast<double>(kTop)));
  for (int i = 0; i < 10'000; ++i) {
    expect_kept_to_three_digits(static_cast<std::int64_t>(std::exp2(exponent(random))));
  }
}

// The largest value of each counter, and the smallest of the next, stay apart.
TEST(LatencyHistogram, ValuesJustAcrossACounterBoundaryStayApart) {
  for (const std::int64_t value : {2047L, 4095L, 4097L, 1'000'447L}) {
    const std::int64_t kept = kept_as(value);
    EXPECT_GT(kept_as(kept + 1), kept) << value;
  }
}

TEST(LatencyHistogram, ValuesBeyondTheRangeShareTheLastCounterButTheMaximumIsExact) {
  LatencyHistogram histogram;
  const nanoseconds huge(kTop * 4);
  histogram.record(huge);
  histogram.record(nanoseconds(kTop));
  EXPECT_EQ(histogram.max(), huge);
  EXPECT_EQ(histogram.at_percentile(100), huge);
  EXPECT_GE(histogram.at_percentile(50).count(), kTop);
}

TEST(LatencyHistogram, ANegativeDurationCountsAsZero) {
  LatencyHistogram histogram;
  histogram.record(nanoseconds(-5));
  EXPECT_EQ(histogram.count(), 1U);
  EXPECT_EQ(histogram.at_percentile(100), nanoseconds(0));
}

TEST(LatencyHistogram, NothingRecordedGivesZeroEverywhere) {
  const LatencyHistogram histogram;
  EXPECT_EQ(histogram.count(), 0U);
  for (const double percentile : {0.0, 50.0, 99.9, 100.0}) {
    EXPECT_EQ(histogram.at_percentile(percentile), nanoseconds(0)) << percentile;
  }
  EXPECT_EQ(histogram.max(), nanoseconds(0));
}

// 1 to 1000 ns are exact, so each percentile is the value of its rank: the smallest at 0, the
// largest at 100, and 999 at 99.9 (99.9 / 100 is a hair above 0.999 in binary).
TEST(LatencyHistogram, PercentilesAreTheValuesOfTheirRanks) {
  LatencyHistogram histogram;
  for (std::int64_t value = 1000; value >= 1; --value) histogram.record(nanoseconds(value));
  struct Case {
    double percentile;
    std::int64_t value;
  };
  for (const auto& [percentile, value] :
       {Case{0, 1}, Case{0.05, 1}, Case{0.1, 1}, Case{0.11, 2}, Case{50, 500}, Case{90, 900},
        Case{99, 990}, Case{99.9, 999}, Case{99.95, 1000}, Case{100, 1000}, Case{250, 1000},
        Case{-1, 1}}) {
    EXPECT_EQ(histogram.at_percentile(percentile).count(), value) << percentile;
  }
  EXPECT_EQ(histogram.count(), 1000U);
  EXPECT_EQ(histogram.max(), nanoseconds(1000));
}

// A percentile never exceeds the largest value recorded, though its counter reaches higher.
TEST(LatencyHistogram, APercentileIsNeverAboveTheMaximum) {
  LatencyHistogram histogram;
  histogram.record(nanoseconds(1'000'001));
  EXPECT_EQ(histogram.at_percentile(50), nanoseconds(1'000'001));
  EXPECT_EQ(histogram.max(), nanoseconds(1'000'001));
}

// Adding histograms gives what one histogram of every value would: counts, percentiles, maximum.
TEST(LatencyHistogram, AddingHistogramsIsRecordingEverythingInOne) {
  LatencyHistogram even;
  LatencyHistogram odd;
  LatencyHistogram all;
  for (std::int64_t value = 1; value <= 100'000; ++value) {
    const nanoseconds latency(value * 37);
    (value % 2 == 0 ? even : odd).record(latency);
    all.record(latency);
  }
  LatencyHistogram sum;
  sum.add(even);
  sum.add(odd);
  EXPECT_EQ(sum.count(), all.count());
  EXPECT_EQ(sum.max(), all.max());
  for (const double percentile : {0.0, 1.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
    EXPECT_EQ(sum.at_percentile(percentile), all.at_percentile(percentile)) << percentile;
  }
  // The maximum comes from whichever side holds it.
  LatencyHistogram small;
  small.record(nanoseconds(3));
  small.add(even);
  EXPECT_EQ(small.max(), even.max());

  sum.clear();
  EXPECT_EQ(sum.count(), 0U);
  EXPECT_EQ(sum.max(), nanoseconds(0));
  EXPECT_EQ(sum.at_percentile(50), nanoseconds(0));
}

}  // namespace
}  // namespace cachedrill
