#pragma once
// The latencies of one phase's operations, recorded on whichever threads the operations end on.
// Each thread records into a histogram of its own, so that recording takes no lock and shares no
// cache line; `take` adds them up once the phase's operations have all ended.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "latency_histogram.hpp"

namespace cachedrill {

class LatencyRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  LatencyRecorder();
  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  // Records the time from `start` to now (as LatencyClock tells it) on the calling thread's
  // histogram. A thread's first record with this recorder takes a lock, to add its histogram; the
  // others take none.
  void record_since(Clock::time_point start);

  // The sum of every thread's histogram, which are cleared for the next phase. Every record must
  // happen before the call (the operations have been joined), and none during it.
  LatencyHistogram take();

 private:
  LatencyHistogram& own_histogram();

  // Tells recorders apart in the threads' memory of which histogram is theirs, even one made
  // where a destroyed one was.
  std::uint64_t id_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<LatencyHistogram>> histograms_;
};

// The latencies of the phase under way, which cachedrill's timed tasks record (see
// drill_phase_tasks.hpp). One for the process, so that a task reaches it without a pointer.
inline LatencyRecorder phase_latencies;

}  // namespace cachedrill
