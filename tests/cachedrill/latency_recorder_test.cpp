#include "latency_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace cachedrill {
namespace {

using Clock = LatencyRecorder::Clock;

// Threads that each record on their own histogram add up in `take`, which starts the next phase
// from nothing. Run under ThreadSanitizer, this also shows that recording shares nothing.
TEST(LatencyRecorder, TakeAddsUpEveryThreadsRecordsAndClearsThem) {
  LatencyRecorder recorder;
  constexpr int kThreads = 4;
  constexpr int kRecords = 1000;
  for (int phase = 0; phase < 2; ++phase) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&recorder] {
        for (int i = 0; i < kRecords; ++i) recorder.record_since(Clock::now());
      });
    }
    threads.clear();
    const LatencyHistogram sum = recorder.take();
    EXPECT_EQ(sum.count(), static_cast<std::uint64_t>(kThreads * kRecords)) << phase;
  }
  EXPECT_EQ(recorder.take().count(), 0U);
}

// A thread's histogram belongs to one recorder: a recorder made after another, on the same thread,
// starts empty and leaves the first one's records alone.
TEST(LatencyRecorder, RecordersOnOneThreadKeepTheirRecordsApart) {
  LatencyRecorder first;
  first.record_since(Clock::now());
  {
    LatencyRecorder second;
    second.record_since(Clock::now());
    second.record_since(Clock::now());
    EXPECT_EQ(second.take().count(), 2U);
  }
  LatencyRecorder third;
  third.record_since(Clock::now());
  EXPECT_EQ(third.take().count(), 1U);
  first.record_since(Clock::now());
  EXPECT_EQ(first.take().count(), 2U);
}

}  // namespace
}  // namespace cachedrill
