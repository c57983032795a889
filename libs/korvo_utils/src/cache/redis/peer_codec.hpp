#pragma once
// A record as the bytes of one Redis value, and back. Version 1, integers little-endian:
//
//   offset  size  content
//   0       2     magic "KP"
//   2       1     version, 1
//   3       32    the 32-byte cell
//   35      8     the instant cell, as wall-clock time: signed nanoseconds since the Unix epoch
//   43      8     the guarded instant cell's point, the same way
//   51      8     bytes_sent, signed
//   59      8     bytes_received, signed
//   67      8     protocol_version, signed
//   75            the ten byte strings in declaration order (pk, guid, name, address, country,
//                 region, platform, client, client_version, relay_hint), each a 4-byte length and
//                 that many bytes
//                 auth_token: a presence byte (0 absent, 1 present), then when present a 4-byte
//                 length and that many bytes
//                 session_id, device_id, network_id: each a presence byte, then when present 16
//                 bytes
//
// A new record (every string empty, every option absent) takes 119 bytes.
//
// The two instants travel as wall-clock times (see wall_clock.hpp for how far off they come back:
// by the offset between the two hosts' wall clocks and the gaps between paired clock readings,
// clamped to this host's monotonic origin and to now). The guarded instant's lock is not taken: a
// shared record does not change.

#include <expected>
#include <korvo/cache/cache_error.hpp>
#include <korvo/cache/cached_peer.hpp>
#include <string>
#include <string_view>

namespace korvo::redis {

// Reads both clocks once. Throws korvo::Failure when the monotonic clock cannot be read, and
// CacheFailure for a byte string of 4 GiB or more, which the length field cannot hold.
std::string encode_peer(const CachedPeer& peer);

// A new record behind a new handle, made with the four allocations of CachedPeer::create and one
// for each non-empty byte string. Anything but a whole version 1 encoding (another magic or
// version, a short input, a length beyond the input, a presence byte other than 0 or 1, bytes
// after the end) is an error that says which. Throws korvo::Failure when the monotonic clock
// cannot be read.
std::expected<PeerHandle, CacheError> decode_peer(std::string_view bytes);

}  // namespace korvo::redis
