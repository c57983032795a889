/*
 * Turns a cached peer into one flat byte string and rebuilds a peer from such a string. Encoding
 * appends to a buffer reserved at its computed size; decoding takes views off the front of the
 * input and returns at the first error. The two directions share the tables of member pointers
 * below, which set the order of the variable part, while the fixed part is spelled out in each
 * function and has to be kept in step by hand. Instants are converted through a pair of clock
 * readings on both sides.
 */
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <korvo/cache/redis/peer_codec.hpp>
#include <korvo/cache/redis/wall_clock.hpp>
#include <limits>
#include <optional>
#include <utility>

namespace korvo::redis {
namespace {

constexpr std::string_view kMagic = "KP";
constexpr char kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
// 3 header bytes, the 32-byte cell and five 8-byte integers: 3 + 32 + 40 = 75. A fixed field added
// to either direction has to be counted here too, since the decoder cuts off exactly this many
// bytes and reads them unchecked.
constexpr std::size_t kFixedSize = kHeaderSize + sizeof(Bytes32) + 5 * sizeof(std::int64_t);
using Length = std::uint32_t;

// The byte strings and the 16-byte options in their encoded order, for both directions.
struct TextField {
  ByteString PeerFields::*member;
  std::string_view name;
};
// The order is part of the format: swapping two entries without a new version would make stored
// records decode into the wrong members with no error. The names only appear in error messages.
constexpr std::array<TextField, 10> kTexts{{
    {&PeerFields::pk, "pk"},
    {&PeerFields::guid, "guid"},
    {&PeerFields::name, "name"},
    {&PeerFields::address, "address"},
    {&PeerFields::country, "country"},
    {&PeerFields::region, "region"},
    {&PeerFields::platform, "platform"},
    {&PeerFields::client, "client"},
    {&PeerFields::client_version, "client_version"},
    {&PeerFields::relay_hint, "relay_hint"},
}};
struct IdField {
  std::optional<Bytes16> PeerFields::*member;
  std::string_view name;
};
constexpr std::array<IdField, 3> kIds{{
    {&PeerFields::session_id, "session_id"},
    {&PeerFields::device_id, "device_id"},
    {&PeerFields::network_id, "network_id"},
}};

// Its own inverse, so the writer and the reader both use it.
template <class Integer>
Integer little_endian(Integer value) noexcept {
  if constexpr (std::endian::native == std::endian::big) return std::byteswap(value);
  return value;
}

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }

  void raw(const void* data, std::size_t size) {
    out_.append(static_cast<const char*>(data), size);
  }
  // The argument's type decides how many bytes are written, so changing a field's type changes the
  // layout.
  template <class Integer>
  void integer(Integer value) {
    const Integer stored = little_endian(value);
    raw(&stored, sizeof stored);
  }
  // The size is checked before the cast, which would otherwise wrap: 2^32 + 3 bytes would be
  // written with a length of 3.
  void text(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<Length>::max()) {
      throw CacheFailure(CacheError{"A peer record's byte string is too long to encode (" +
                                    std::to_string(bytes.size()) + " bytes)"});
    }
    integer(static_cast<Length>(bytes.size()));
    raw(bytes.data(), bytes.size());
  }
  void presence(bool present) { integer(static_cast<std::uint8_t>(present)); }

  std::string take() && { return std::move(out_); }

 private:
  std::string out_;
};

// Reads front to back; every read checks what is left, so no input reads out of bounds.
class Reader {
 public:
  explicit Reader(std::string_view bytes) noexcept : rest_(bytes) {}

  // The view points into the caller's input and lives no longer than it. A failed read consumes
  // nothing.
  std::optional<std::string_view> raw(std::size_t size) noexcept {
    if (rest_.size() < size) return std::nullopt;
    const std::string_view taken = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return taken;
  }
  template <class Integer>
  std::optional<Integer> integer() noexcept {
    const auto bytes = raw(sizeof(Integer));
    if (!bytes) return std::nullopt;
    Integer value;
    // Copied rather than cast, since an integer may start at any offset of the input.
    std::memcpy(&value, bytes->data(), sizeof value);
    return little_endian(value);
  }
  std::size_t left() const noexcept { return rest_.size(); }

 private:
  std::string_view rest_;
};

std::unexpected<CacheError> bad_record(std::string_view what) {
  return std::unexpected(CacheError{"Bad peer record: " + std::string(what)});
}
std::unexpected<CacheError> truncated(std::string_view field) {
  return bad_record("truncated in " + std::string(field));
}

// A presence byte: true or false, or none when it is missing or neither 0 nor 1.
std::expected<bool, CacheError> read_presence(Reader& reader, std::string_view field) {
  const auto flag = reader.integer<std::uint8_t>();
  if (!flag) return truncated(field);
  if (*flag > 1) {
    return bad_record("presence byte " + std::to_string(*flag) + " of " + std::string(field));
  }
  return *flag == 1;
}

// The claimed length is held against the input before any storage of that size is made, so a huge
// length in a short input costs nothing.
std::expected<std::string_view, CacheError> read_text(Reader& reader, std::string_view field) {
  const auto length = reader.integer<Length>();
  if (!length) return truncated(field);
  const auto bytes = reader.raw(*length);
  if (!bytes) {
    // The failed read left the input in place, so this counts what follows the length field: a
    // length of 9 before 4 bytes reports 4 left.
    return bad_record("length " + std::to_string(*length) + " of " + std::string(field) +
                      " beyond the input's " + std::to_string(reader.left()) + " bytes left");
  }
  return *bytes;
}

// Mirrors what the encoder writes. With every string empty and every option absent: 75 + 10 * 4 +
// 1 + 3 = 119. It only sizes the reservation, so a miscount would cost a reallocation, not a wrong
// record.
std::size_t encoded_size(const PeerFields& fields) noexcept {
  std::size_t size = kFixedSize + kTexts.size() * sizeof(Length) + 1 + kIds.size();
  for (const TextField& text : kTexts) size += (fields.*text.member).size();
  if (const auto token = fields.auth_token.view()) size += sizeof(Length) + token->size();
  for (const IdField& id : kIds) size += (fields.*id.member) ? sizeof(Bytes16) : 0;
  return size;
}

}  // namespace

std::string encode_peer(const CachedPeer& peer) {
  // One reading serves both instants, so they are converted against the same reference.
  const ClockReadings now = ClockReadings::now();
  const PeerFields& fields = peer.fields();
  Writer out(encoded_size(fields));
  out.raw(kMagic.data(), kMagic.size());
  out.integer(kVersion);
  out.raw(peer.bytes()->data(), sizeof(Bytes32));
  out.integer(wall_time_of(*peer.instant(), now));
  out.integer(wall_time_of(peer.guarded_instant()->point, now));
  out.integer(fields.bytes_sent);
  out.integer(fields.bytes_received);
  out.integer(fields.protocol_version);
  for (const TextField& text : kTexts) out.text((fields.*text.member).view());
  const auto token = fields.auth_token.view();
  // A present but empty token is a 1 and a zero length, five bytes in all, and so stays distinct
  // from an absent one, a single 0.
  out.presence(token.has_value());
  if (token) out.text(*token);
  for (const IdField& id : kIds) {
    const auto& value = fields.*id.member;
    out.presence(value.has_value());
    if (value) out.raw(value->data(), value->size());
  }
  return std::move(out).take();
}

std::expected<PeerHandle, CacheError> decode_peer(std::string_view bytes) {
  Reader in(bytes);
  const auto header = in.raw(kHeaderSize);
  if (!header || !header->starts_with(kMagic)) return bad_record("not a peer record (no magic)");
  // The last of the three header bytes is the version, checked before the rest because the layout
  // that follows depends on it.
  if (header->back() != kVersion) {
    return bad_record("unknown version " +
                      std::to_string(static_cast<unsigned char>(header->back())));
  }

  // The fixed part whole, so that its reads below cannot fail.
  const auto fixed_part = in.raw(kFixedSize - kHeaderSize);
  if (!fixed_part) return truncated("the fixed fields");
  Reader fixed(*fixed_part);
  // NOLINTBEGIN(bugprone-unchecked-optional-access): the fixed part holds exactly these fields.
  Bytes32 cell;
  std::memcpy(cell.data(), fixed.raw(cell.size())->data(), cell.size());
  const WallNanoseconds instant = *fixed.integer<WallNanoseconds>();
  const WallNanoseconds guarded = *fixed.integer<WallNanoseconds>();
  PeerFields fields;
  fields.bytes_sent = *fixed.integer<std::int64_t>();
  fields.bytes_received = *fixed.integer<std::int64_t>();
  fields.protocol_version = *fixed.integer<std::int64_t>();
  // NOLINTEND(bugprone-unchecked-optional-access)

  for (const TextField& text : kTexts) {
    const auto value = read_text(in, text.name);
    if (!value) return std::unexpected(value.error());
    fields.*text.member = ByteString(*value);
  }
  const auto has_token = read_presence(in, "auth_token");
  if (!has_token) return std::unexpected(has_token.error());
  if (*has_token) {
    const auto token = read_text(in, "auth_token");
    if (!token) return std::unexpected(token.error());
    fields.auth_token = OptionalByteString(*token);
  }
  for (const IdField& id : kIds) {
    const auto present = read_presence(in, id.name);
    if (!present) return std::unexpected(present.error());
    // An absent id has no bytes after its presence byte, and its member stays empty.
    if (!*present) continue;
    const auto value = in.raw(sizeof(Bytes16));
    if (!value) return truncated(id.name);
    auto& stored = (fields.*id.member).emplace();
    std::memcpy(stored.data(), value->data(), stored.size());
  }
  // A valid record followed by anything else, even a second record, is refused rather than cut
  // short.
  if (in.left() != 0) return bad_record(std::to_string(in.left()) + " bytes after the end");

  // Read only once the whole input has been accepted, so a bad record never costs a clock reading.
  const ClockReadings now = ClockReadings::now();
  return std::make_shared<CachedPeer>(
      std::make_shared<Bytes32>(cell), std::make_shared<Instant>(instant_of(instant, now)),
      std::make_shared<GuardedInstant>(instant_of(guarded, now)), std::move(fields));
}

}  // namespace korvo::redis
