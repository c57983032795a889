/*
 * Tests how a peer record is turned into bytes by encode_peer and read back by decode_peer.
 * full_peer builds a record with each field set to a telling value, decoded unwraps a successful
 * decode, and expect_same_record compares two records, allowing for clock drift in the instants.
 * The round-trip tests check the two functions against each other, which would miss an error both
 * share, so another test compares the encoding with bytes written out by hand. The last test
 * damages a good record in known places and checks the error messages, relying on that same layout
 * for its offsets.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <korvo/cache/redis/peer_codec.hpp>
#include <limits>
#include <string>
#include <vector>

namespace korvo::redis {
namespace {

using namespace std::string_view_literals;

// Yields N consecutive values starting at `first`: counting_bytes<16>(0x10) is 0x10 to 0x1F. The
// ranges used for the cell and the three ids do not overlap, so a swapped, shifted or reversed
// copy compares unequal.
template <std::size_t N>
std::array<std::byte, N> counting_bytes(unsigned first) {
  std::array<std::byte, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::byte>(first + i);
  return bytes;
}

// Ages in seconds. They lie 6 seconds apart, well over the one-second tolerance, so exchanging the
// two instants cannot pass as clock drift.
constexpr std::uint64_t kInstantAge = 8;
constexpr std::uint64_t kGuardedAge = 2;

// A record with no field at its initial value; every byte string is distinct, one holds a NUL
// and bytes above 0x7F.
PeerHandle full_peer() {
  PeerFields fields;
  // The sv suffix keeps all 6 bytes; a plain literal would be cut at the NUL and leave 3.
  fields.pk = ByteString("pk-\0\xff\x80"sv);
  fields.guid = ByteString("guid");
  fields.name = ByteString("name");
  fields.address = ByteString("198.51.100.7:9000");
  fields.country = ByteString("NZ");
  fields.region = ByteString("Otago");
  fields.platform = ByteString("linux");
  fields.client = ByteString("client");
  fields.client_version = ByteString("3.14.15");
  fields.relay_hint = ByteString("relay");
  fields.auth_token = OptionalByteString("token");
  // The extreme value and the negative one exercise the sign bit, and the eight different bytes of
  // protocol_version reveal any change of byte order.
  fields.bytes_sent = std::numeric_limits<std::int64_t>::max();
  fields.bytes_received = -2;
  fields.protocol_version = 0x0102030405060708;
  fields.session_id = counting_bytes<16>(0x10);
  fields.device_id = counting_bytes<16>(0x20);
  fields.network_id = counting_bytes<16>(0x30);
  // Ages well within the uptime of a machine that runs tests (an hour may not be).
  const Instant now = Instant::now();
  return std::make_shared<CachedPeer>(
      std::make_shared<Bytes32>(counting_bytes<32>(0xA0)),
      std::make_shared<Instant>(now.checked_sub_seconds(kInstantAge).value_or(Instant{})),
      std::make_shared<GuardedInstant>(now.checked_sub_seconds(kGuardedAge).value_or(Instant{})),
      std::move(fields));
}

// Returns null after recording the failure, so callers must check the handle before using it.
// EXPECT is used because ASSERT cannot return from a function with a result.
PeerHandle decoded(std::string_view bytes) {
  auto peer = decode_peer(bytes);
  EXPECT_TRUE(peer.has_value()) << peer.error().message;
  return peer ? *peer : nullptr;
}

// Nanoseconds from `b` to `a`.
std::int64_t nanoseconds_between(Instant a, Instant b) {
  // Widens the seconds before multiplying, so the product is computed in 64 bits.
  const auto ns = [](Instant i) {
    return static_cast<std::int64_t>(i.seconds) * 1'000'000'000 + i.nanoseconds;
  };
  return ns(a) - ns(b);
}

// The clocks are read a little apart on each side; a second covers any scheduling delay.
constexpr std::int64_t kInstantTolerance = 1'000'000'000;

// Compares the views, hence contents rather than storage. The token's view is an optional, so an
// absent token and an empty one differ here.
void expect_same_fields(const PeerFields& got, const PeerFields& want) {
  EXPECT_EQ(got.pk.view(), want.pk.view());
  EXPECT_EQ(got.guid.view(), want.guid.view());
  EXPECT_EQ(got.name.view(), want.name.view());
  EXPECT_EQ(got.address.view(), want.address.view());
  EXPECT_EQ(got.country.view(), want.country.view());
  EXPECT_EQ(got.region.view(), want.region.view());
  EXPECT_EQ(got.platform.view(), want.platform.view());
  EXPECT_EQ(got.client.view(), want.client.view());
  EXPECT_EQ(got.client_version.view(), want.client_version.view());
  EXPECT_EQ(got.relay_hint.view(), want.relay_hint.view());
  EXPECT_EQ(got.auth_token.view(), want.auth_token.view());
  EXPECT_EQ(got.bytes_sent, want.bytes_sent);
  EXPECT_EQ(got.bytes_received, want.bytes_received);
  EXPECT_EQ(got.protocol_version, want.protocol_version);
  EXPECT_EQ(got.session_id, want.session_id);
  EXPECT_EQ(got.device_id, want.device_id);
  EXPECT_EQ(got.network_id, want.network_id);
}

// The byte cell must match exactly, but the instants may drift by the tolerance, since they are
// stored as wall-clock times and converted back on decoding.
void expect_same_record(const CachedPeer& got, const CachedPeer& want) {
  EXPECT_EQ(*got.bytes(), *want.bytes());
  EXPECT_LE(std::abs(nanoseconds_between(*got.instant(), *want.instant())), kInstantTolerance);
  EXPECT_LE(
      std::abs(nanoseconds_between(got.guarded_instant()->point, want.guarded_instant()->point)),
      kInstantTolerance);
  expect_same_fields(got.fields(), want.fields());
}

TEST(PeerCodec, EveryFieldAndCellSurvivesARoundTrip) {
  const PeerHandle peer = full_peer();
  const PeerHandle back = decoded(encode_peer(*peer));
  ASSERT_TRUE(back);
  expect_same_record(*back, *peer);
  // The order of the two instants survives too: they are not swapped.
  EXPECT_GT(back->guarded_instant()->point, *back->instant());
  // decoded copies the handle out of its result, which is destroyed on return, so a count of one
  // means nothing else still holds the record.
  EXPECT_EQ(back.use_count(), 1);
  EXPECT_NE(back->bytes(), peer->bytes()) << "new cells";
}

TEST(PeerCodec, AFreshRecordTakes119BytesAndComesBackEmpty) {
  const PeerHandle peer = CachedPeer::create();
  const std::string bytes = encode_peer(*peer);
  // 3 bytes of magic and version, 32 of the cell, 16 of instants and 24 of integers make 75; ten
  // empty strings add a 4-byte length each, and four absent optionals one presence byte each: 75 +
  // 40 + 4 = 119.
  EXPECT_EQ(bytes.size(), 119U);
  const PeerHandle back = decoded(bytes);
  ASSERT_TRUE(back);
  expect_same_record(*back, *peer);
  const PeerFields& fields = back->fields();
  for (const ByteString* text :
       {&fields.pk, &fields.guid, &fields.name, &fields.address, &fields.country, &fields.region,
        &fields.platform, &fields.client, &fields.client_version, &fields.relay_hint}) {
    // An empty string must come back without an allocation of its own.
    EXPECT_FALSE(text->owns_storage());
  }
  EXPECT_LE(back->guarded_instant()->point, Instant::now()) << "never after now";
}

// Present but empty is not absent.
TEST(PeerCodec, AnEmptyTokenStaysPresent) {
  PeerFields fields;
  fields.auth_token = OptionalByteString("");
  const auto peer = std::make_shared<CachedPeer>(
      std::make_shared<Bytes32>(), std::make_shared<Instant>(Instant::now()),
      std::make_shared<GuardedInstant>(Instant::now()), std::move(fields));
  const PeerHandle back = decoded(encode_peer(*peer));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields().auth_token.view(), std::optional<std::string_view>(""));
}

// The layout byte by byte, but for the two wall-clock times, which depend on the clocks.
TEST(PeerCodec, WritesTheDocumentedLayout) {
  const std::string bytes = encode_peer(*full_peer());
  // Built by hand rather than with the codec's helpers, so a change to the layout shows up here
  // even if encoder and decoder change together.
  std::string want("KP\x01");
  for (std::byte b : counting_bytes<32>(0xA0)) want.push_back(static_cast<char>(b));
  // Placeholders for bytes 35 to 50. They keep the later offsets right and are left out of the
  // comparison below.
  want += std::string(16, '?');  // the instants
  // The three integers, least significant byte first: the int64 maximum, -2, then
  // 0x0102030405060708.
  want += "\xff\xff\xff\xff\xff\xff\xff\x7f"sv;
  want += "\xfe\xff\xff\xff\xff\xff\xff\xff"sv;
  want += "\x08\x07\x06\x05\x04\x03\x02\x01"sv;
  for (std::string_view text : {"pk-\0\xff\x80"sv, "guid"sv, "name"sv, "198.51.100.7:9000"sv,
                                "NZ"sv, "Otago"sv, "linux"sv, "client"sv, "3.14.15"sv, "relay"sv}) {
    want.push_back(static_cast<char>(text.size()));
    // Completes the 4-byte little-endian length begun by the single size byte above, which
    // suffices because the texts here are all shorter than 128 bytes.
    want += "\0\0\0"sv;
    want += text;
  }
  // Presence byte 1, length 5, then the text; an id below has a presence byte but no length, its
  // size being fixed.
  want += "\x01\x05\0\0\0token"sv;
  for (unsigned first : {0x10U, 0x20U, 0x30U}) {
    want.push_back('\x01');
    for (std::byte b : counting_bytes<16>(first)) want.push_back(static_cast<char>(b));
  }
  // Must stop the test on a mismatch: substr(51) throws if the encoding is shorter than that.
  ASSERT_EQ(bytes.size(), want.size());
  EXPECT_EQ(bytes.substr(0, 35), want.substr(0, 35));
  EXPECT_EQ(bytes.substr(51), want.substr(51));

  // The instants as nanoseconds since the epoch, their ages before the wall clock.
  const auto wall_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  for (const auto& [offset, age] : {std::pair{35, kInstantAge}, std::pair{43, kGuardedAge}}) {
    // Copied with memcpy because offsets 35 and 43 are not aligned for an int64. The bytes are
    // read in the host's order.
    std::int64_t wall = 0;
    std::memcpy(&wall, bytes.data() + offset, sizeof wall);
    EXPECT_LE(std::abs(wall_now - static_cast<std::int64_t>(age) * 1'000'000'000 - wall),
              kInstantTolerance)
        << offset;
  }
}

TEST(PeerCodec, RejectsCorruptInput) {
  const std::string good = encode_peer(*full_peer());
  // Overwrites as many bytes as it is given, so the record keeps its length and later offsets stay
  // valid.
  const auto patched = [&](std::size_t offset, std::string_view bytes) {
    std::string copy = good;
    copy.replace(offset, bytes.size(), bytes);
    return copy;
  };
  // Offsets in `good`: pk's length at 75, the token's presence byte after the ten strings, and
  // network_id's presence byte 17 bytes from the end.
  std::size_t token_flag = 75;
  // The sizes are those of full_peer's strings in order and must follow any change there. They sum
  // to 61, and with ten 4-byte lengths the flag lands at 75 + 40 + 61 = 176.
  for (std::size_t size : {6U, 4U, 4U, 17U, 2U, 5U, 5U, 6U, 7U, 5U}) token_flag += 4 + size;
  const std::size_t network_flag = good.size() - 17;
  // Guards the computed offsets: if they missed the presence bytes, the patched cases would damage
  // something else.
  ASSERT_EQ(good[token_flag], '\x01');
  ASSERT_EQ(good[network_flag], '\x01');

  struct Case {
    std::string name;
    std::string bytes;
    std::string_view message;
  };
  // Each message is a fragment to be found in the error, naming the field at fault. In the case
  // one past the input, 75 + 4 + 5 bytes leave pk's length of 6 with 5 bytes behind it. Version 0
  // needs the sv suffix, as a plain literal would be an empty view and patch nothing.
  const Case cases[] = {
      {"empty", "", "no magic"},
      {"magic alone", "KP", "no magic"},
      {"other magic", patched(0, "kp"), "no magic"},
      {"version 0", patched(2, "\x00"sv), "unknown version 0"},
      {"version 2", patched(2, "\x02"), "unknown version 2"},
      {"header alone", good.substr(0, 3), "truncated in the fixed fields"},
      {"no strings", good.substr(0, 75), "truncated in pk"},
      {"length beyond the input", patched(75, "\xff\xff\xff\xff"), "length 4294967295 of pk"},
      {"length one past the input", good.substr(0, 75 + 4 + 5), "length 6 of pk beyond"},
      {"token flag 2", patched(token_flag, "\x02"), "presence byte 2 of auth_token"},
      {"network flag 255", patched(network_flag, "\xff"), "presence byte 255 of network_id"},
      {"no network flag", good.substr(0, network_flag), "truncated in network_id"},
      {"short network_id", good.substr(0, good.size() - 1), "truncated in network_id"},
      {"trailing byte", good + "x", "1 bytes after the end"},
      {"trailing record", good + good, "bytes after the end"},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    const auto peer = decode_peer(bad.bytes);
    // ASSERT, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(peer.has_value());
    EXPECT_NE(peer.error().message.find(bad.message), std::string::npos) << peer.error().message;
  }
  // No prefix of a record is a record.
  for (std::size_t size = 0; size < good.size(); ++size) {
    // Cuts at each of the 237 shorter lengths, 0 to 236, and so also inside lengths, texts and ids
    // that the table does not reach.
    EXPECT_FALSE(decode_peer(std::string_view(good).substr(0, size)).has_value()) << size;
  }
}

}  // namespace
}  // namespace korvo::redis
