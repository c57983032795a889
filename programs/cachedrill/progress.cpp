#include "progress.hpp"

#include <unistd.h>

#include <utility>

namespace cachedrill {
namespace {

// Erases from the cursor to the end of the line, so that a shorter line leaves nothing behind.
constexpr std::string_view kEraseToEnd = "\x1b[K";

}  // namespace

ProgressLine::ProgressLine(Writer write, std::chrono::milliseconds interval)
    : write_(std::move(write)),
      interval_(interval),
      redrawer_([this](const std::stop_token& stop) { redraw_until(stop); }) {
}

void ProgressLine::show(std::string_view phase, std::int32_t peer_count) {
  const std::scoped_lock lock(mutex_);
  CountedOperations::done.store(0, std::memory_order_relaxed);
  shown_ = Shown{std::string(phase), peer_count};
  draw();
}

void ProgressLine::erase() {
  const std::scoped_lock lock(mutex_);
  if (!shown_) return;
  shown_.reset();
  write_(std::string("\r").append(kEraseToEnd));
}

void ProgressLine::write_to_standard_error(std::string_view text) {
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

void ProgressLine::draw() const {
  if (!shown_) return;
  const std::uint64_t done = CountedOperations::done.load(std::memory_order_relaxed);
  write_("\r" + shown_->phase + ": " + std::to_string(done) + "/" +
         std::to_string(shown_->peer_count) + std::string(kEraseToEnd));
}

void ProgressLine::redraw_until(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Nothing but the stop ends the wait early.
    wake_.wait_for(lock, stop, interval_, [] { return false; });
    if (stop.stop_requested()) return;
    draw();
  }
}

}  // namespace cachedrill
