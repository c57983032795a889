#include <korvo/cache/redis/wall_clock.hpp>
// The conversions with given clock readings, standing for the writing and the reading host.

#include <gtest/gtest.h>

#include <limits>

namespace korvo::redis {
namespace {

constexpr WallNanoseconds kSecond = 1'000'000'000;
// 2027-01-03, as nanoseconds since the epoch.
constexpr WallNanoseconds kToday = 1'798'934'400 * kSecond;

TEST(WallClock, APointKeepsItsAgeFromHostToHost) {
  const ClockReadings writer{{1000, 0}, kToday};
  const Instant point{400, 250};  // 599.99999975 s old
  const WallNanoseconds wall = wall_time_of(point, writer);
  EXPECT_EQ(wall, kToday - 600 * kSecond + 250);
  EXPECT_EQ(instant_of(wall, writer), point);

  // Read 10 s later on a host up for 5000 s: 609.99999975 s old there.
  EXPECT_EQ(instant_of(wall, ClockReadings{{5000, 0}, kToday + 10 * kSecond}),
            (Instant{4390, 250}));
}

TEST(WallClock, ClampsToTheOriginAndToNow) {
  const ClockReadings now{{50, 7}, kToday};
  // Older than the reading host's uptime.
  EXPECT_EQ(instant_of(kToday - 50 * kSecond - 7, now), Instant{});
  EXPECT_EQ(instant_of(kToday - 50 * kSecond - 6, now), (Instant{0, 1}));
  EXPECT_EQ(instant_of(std::numeric_limits<WallNanoseconds>::min(), now), Instant{});
  // Later than now: the writing host's wall clock ran ahead of this one's.
  EXPECT_EQ(instant_of(kToday + 1, now), now.monotonic);
  EXPECT_EQ(instant_of(std::numeric_limits<WallNanoseconds>::max(), now), now.monotonic);
  // A point after the writer's now is written as its now.
  EXPECT_EQ(wall_time_of(Instant{51, 0}, now), kToday);
  // A wall reading too close to the least time saturates rather than wraps.
  const ClockReadings early{{100, 0}, std::numeric_limits<WallNanoseconds>::min() + kSecond};
  EXPECT_EQ(wall_time_of(Instant{0, 0}, early), std::numeric_limits<WallNanoseconds>::min());
}

TEST(WallClock, ReadsBothClocksTogether) {
  const Instant before = Instant::now();
  const ClockReadings now = ClockReadings::now();
  EXPECT_GE(now.monotonic, before);
  constexpr WallNanoseconds k2020 = 1'577'836'800 * kSecond;
  EXPECT_GT(now.wall, k2020) << "the wall reading is in nanoseconds";
}

}  // namespace
}  // namespace korvo::redis
