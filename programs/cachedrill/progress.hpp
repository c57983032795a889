#pragma once
// The progress of a long phase, on a terminal: one line, rewritten in place a few times a second,
// "\r<phase>: <done>/<peer count>", and erased when the phase's tasks have all ended.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace cachedrill {

// The per-peer tasks' tally (see drill::OperationTally): operations completed, failed ones
// included, since the current phase started. One relaxed increment per operation, on a counter the
// whole process shares.
struct CountedOperations {
  static void operation_done() noexcept { done.fetch_add(1, std::memory_order_relaxed); }
  static inline std::atomic<std::uint64_t> done{0};
};

class ProgressLine {
 public:
  using Writer = std::function<void(std::string_view text)>;

  // Starts the thread that redraws the line every `interval` while a phase is shown. `write`
  // takes the text as it goes to the terminal, carriage returns and all; it is called with a lock
  // held, from this thread and from the redrawing one.
  explicit ProgressLine(Writer write = write_to_standard_error,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(250));
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Restarts the count and draws the line for `phase` at once.
  void show(std::string_view phase, std::int32_t peer_count);
  // Erases the line; once it returns, nothing more is drawn until the next `show`.
  void erase();

  static void write_to_standard_error(std::string_view text);

 private:
  struct Shown {
    std::string phase;
    std::int32_t peer_count;
  };

  void draw() const;  // with mutex_ held
  void redraw_until(const std::stop_token& stop);

  Writer write_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<Shown> shown_;
  // Last, so that it stops (its destructor asks it to and joins it) before what it uses goes.
  std::jthread redrawer_;
};

}  // namespace cachedrill
