/*
 * A thread-local entry remembers the histogram its thread used last and the id of the recorder
 * owning it, so the mutex is needed only to add a histogram or sum them all. Summing clears the
 * histograms but keeps them, so the remembered pointers stay valid between phases.
 */
#include "latency_recorder.hpp"

#include <atomic>

#include "latency_clock.hpp"

namespace cachedrill {
namespace {

// Ids start at 1, as 0 marks a thread that has not recorded yet.
std::atomic<std::uint64_t> next_recorder_id{1};

// The calling thread's histogram, and the recorder it belongs to.
struct OwnHistogram {
  std::uint64_t recorder_id = 0;
  LatencyHistogram* histogram = nullptr;
};
thread_local OwnHistogram own;

}  // namespace

LatencyRecorder::LatencyRecorder() : id_(next_recorder_id.fetch_add(1, std::memory_order_relaxed)) {
}

void LatencyRecorder::record_since(Clock::time_point start) {
  own_histogram().record(LatencyClock::now() - start);
}

LatencyHistogram& LatencyRecorder::own_histogram() {
  if (own.recorder_id != id_) {
    const std::scoped_lock lock(mutex_);
    // Held by pointer, so that growth of the list moves no histogram another thread is using.
    histograms_.push_back(std::make_unique<LatencyHistogram>());
    own = {id_, histograms_.back().get()};
  }
  return *own.histogram;
}

LatencyHistogram LatencyRecorder::take() {
  LatencyHistogram sum;
  const std::scoped_lock lock(mutex_);
  for (const auto& histogram : histograms_) {
    sum.add(*histogram);
    histogram->clear();
  }
  return sum;
}

}  // namespace cachedrill
