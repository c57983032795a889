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
    throw Failure(std::string("Failed reading the monotonic clock: ") + std::strerror(errno));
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
