/*
 * Checks the building blocks of a cached record: the hour subtracted from a reading, the values a
 * new record starts with, who owns its cells, and the two byte-string types. The record tests work
 * on handles from CachedPeer::create() and look at ownership through use counts and weak pointers.
 * Nothing is shared between the tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <korvo/cache/cached_peer.hpp>
#include <string>

namespace korvo {
namespace {

TEST(OneHourAgo, SubtractsAnHourOrKeepsAReadingTooCloseToTheOrigin) {
  struct Case {
    Instant now;
    Instant expected;
  };
  // The limit is 3600 whole seconds: a reading of 3600 s goes down to 0 s, while 3599 s stays as
  // it is, however close its nanoseconds bring it to the limit.
  for (const auto& [now, expected] : {
           Case{{7200, 5}, {3600, 5}},
           Case{{3600, 999'999'999}, {0, 999'999'999}},
           Case{{3599, 999'999'999}, {3599, 999'999'999}},
           Case{{0, 0}, {0, 0}},
       }) {
    EXPECT_EQ(one_hour_before(now), expected) << now.seconds << "." << now.nanoseconds;
  }
}

TEST(CachedPeer, StartsWithItsInitialValues) {
  // Read before creation, this gives the lower bound for the record's points; the reading taken
  // after creation gives the upper one.
  const auto before = Instant::now();
  auto peer = CachedPeer::create();
  ASSERT_EQ(peer.use_count(), 1);

  EXPECT_TRUE(std::all_of(peer->bytes()->begin(), peer->bytes()->end(),
                          [](std::byte b) { return b == std::byte{0}; }));
  // Both points come from readings taken during creation, the guarded one second.
  EXPECT_GE(*peer->instant(), one_hour_before(before));
  EXPECT_GE(peer->guarded_instant()->point, *peer->instant());
  EXPECT_LE(peer->guarded_instant()->point, one_hour_before(Instant::now()));
  // A successful try_lock shows that the record starts unlocked.
  EXPECT_TRUE(peer->guarded_instant()->lock.try_lock());
  peer->guarded_instant()->lock.unlock();

  const PeerFields& fields = peer->fields();
  for (const ByteString* text :
       {&fields.pk, &fields.guid, &fields.name, &fields.address, &fields.country, &fields.region,
        &fields.platform, &fields.client, &fields.client_version, &fields.relay_hint}) {
    EXPECT_TRUE(text->empty());
    EXPECT_FALSE(text->owns_storage());
  }
  EXPECT_FALSE(fields.auth_token.has_value());
  EXPECT_EQ(fields.bytes_sent, 0);
  EXPECT_EQ(fields.bytes_received, 0);
  EXPECT_EQ(fields.protocol_version, 1);
  EXPECT_FALSE(fields.session_id || fields.device_id || fields.network_id);
}

TEST(CachedPeer, RecordsShareNoCellAndReleaseTheirCellsWithThem) {
  auto first = CachedPeer::create();
  auto second = CachedPeer::create();
  // These compare the pointers, not what they point to: two new records both hold zero bytes.
  EXPECT_NE(first->bytes(), second->bytes());
  EXPECT_NE(first->instant(), second->instant());
  EXPECT_NE(first->guarded_instant(), second->guarded_instant());

  std::weak_ptr<Bytes32> bytes = first->bytes();
  std::weak_ptr<Instant> instant = first->instant();
  std::weak_ptr<GuardedInstant> guarded = first->guarded_instant();
  EXPECT_EQ(bytes.use_count(), 1);  // only the record holds its cells
  // This handle is the record's only owner, so the reset destroys the record, and its cells must
  // go with it.
  first.reset();
  EXPECT_TRUE(bytes.expired() && instant.expired() && guarded.expired());
}

TEST(ByteString, OwnsACopyAndEmptyOwnsNothing) {
  std::string source = "peer";
  ByteString text(source);
  // Changing the source afterwards shows that the text is not a view of it.
  source[0] = 'x';
  EXPECT_EQ(text.view(), "peer");
  EXPECT_FALSE(ByteString(std::string_view()).owns_storage());
  EXPECT_EQ(sizeof(ByteString), 16U);
}

TEST(OptionalByteString, TellsAbsentFromPresentAndEmpty) {
  EXPECT_FALSE(OptionalByteString().has_value());
  EXPECT_EQ(OptionalByteString().view(), std::nullopt);
  EXPECT_EQ(OptionalByteString("").view(), std::optional<std::string_view>(""));
  EXPECT_EQ(OptionalByteString("token").view(), std::optional<std::string_view>("token"));
  // Telling absent from empty must cost no extra space in the record.
  EXPECT_EQ(sizeof(OptionalByteString), sizeof(ByteString));
}

}  // namespace
}  // namespace korvo
