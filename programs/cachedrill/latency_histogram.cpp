#include "latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace cachedrill {
namespace {

// 2 x 10^3 distinct steps give 3 significant digits; the next power of two is 2^11.
constexpr int kSubBucketBits = 11;
constexpr std::uint64_t kSubBucketCount = std::uint64_t{1} << kSubBucketBits;
constexpr std::uint64_t kSubBucketHalf = kSubBucketCount / 2;
constexpr int kSubBucketHalfBits = kSubBucketBits - 1;
// Bucket b holds [2^(b+10), 2^(b+11)) in steps of 2^b; bucket 0 also holds [0, 1024).
constexpr int kBucketCount = std::bit_width(LatencyHistogram::kHighestTracked) - kSubBucketBits + 1;
constexpr std::size_t kCounterCount = (kBucketCount + 1) * kSubBucketHalf;

int bucket_of(std::uint64_t value) noexcept {
  return static_cast<int>(std::bit_width(value | (kSubBucketCount - 1))) - kSubBucketBits;
}

std::size_t index_of(std::uint64_t value) noexcept {
  const int bucket = bucket_of(value);
  const std::uint64_t sub_bucket = value >> bucket;
  return ((static_cast<std::size_t>(bucket) + 1) << kSubBucketHalfBits) +
         static_cast<std::size_t>(sub_bucket - kSubBucketHalf);
}

// The highest value that the counter at `index` holds.
std::uint64_t highest_at(std::size_t index) noexcept {
  const int bucket = std::max(0, static_cast<int>(index >> kSubBucketHalfBits) - 1);
  const std::uint64_t sub_bucket =
      index - (static_cast<std::uint64_t>(bucket) << kSubBucketHalfBits);
  return ((sub_bucket + 1) << bucket) - 1;
}

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kCounterCount) {
}

void LatencyHistogram::record(std::chrono::nanoseconds latency) noexcept {
  const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(latency.count(), 0));
  ++counts_[index_of(std::min(value, kHighestTracked))];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::add(const LatencyHistogram& other) noexcept {
  std::ranges::transform(counts_, other.counts_, counts_.begin(), std::plus<>());
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

void LatencyHistogram::clear() noexcept {
  std::ranges::fill(counts_, 0);
  count_ = 0;
  max_ = 0;
}

std::chrono::nanoseconds LatencyHistogram::max() const noexcept {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(max_));
}

std::chrono::nanoseconds LatencyHistogram::at_percentile(double percentile) const noexcept {
  if (count_ == 0) return std::chrono::nanoseconds(0);
  // The rank of the value asked for, from 1 (the smallest) to count_ (the largest). The share is
  // shaved by far less than one rank, so that 99.9 / 100, which is a hair above 0.999 in binary,
  // still asks for rank 999 of 1000.
  const double share = std::clamp(percentile, 0.0, 100.0) / 100.0 * (1 - 1e-12);
  const auto rank = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(share * static_cast<double>(count_))), 1, count_);
  // The largest value is known exactly, also beyond the tracked range.
  if (rank == count_) return max();
  std::uint64_t seen = 0;
  for (std::size_t index = 0; index < counts_.size(); ++index) {
    seen += counts_[index];
    if (seen >= rank) {
      return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(highest_at(index), max_)));
    }
  }
  return max();
}

}  // namespace cachedrill
