#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <korvo/cache/instant.hpp>
#include <korvo/runtime/failure.hpp>
#include <string>

namespace korvo {

Instant Instant::now() {
  timespec reading{};
  if (clock_gettime(CLOCK_MONOTONIC, &reading) != 0) {
    const int error = errno;
    // Any thread may get here: strerror_r rather than strerror, whose text may sit in a buffer
    // shared between threads. GNU's variant returns the text, in the buffer or in static storage.
    std::array<char, 256> buffer{};
    const char* text = strerror_r(error, buffer.data(), buffer.size());
    throw Failure(std::string("Failed reading the monotonic clock: ") + text);
  }
  return Instant{static_cast<std::uint64_t>(reading.tv_sec),
                 static_cast<std::uint32_t>(reading.tv_nsec)};
}

Instant one_hour_before(Instant now) noexcept {
  constexpr std::uint64_t kHour = 3600;
  return now.checked_sub_seconds(kHour).value_or(now);
}

Instant one_hour_ago() {
  return one_hour_before(Instant::now());
}

}  // namespace korvo
