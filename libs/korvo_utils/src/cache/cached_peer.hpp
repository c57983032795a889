#pragma once
// The record the peer cache keeps per peer id.
//
// A record is created whole with fixed initial values and never changes once it is shared: every
// holder (the cache's entry, each task that fetched it) shares the same object through a
// `std::shared_ptr`, and a peer is changed by inserting a new record under its id. Its three cells
// are separate shared objects, so creating a record costs exactly four allocations (the record and
// its cells) and two clock readings.

#include <array>
#include <cstddef>
#include <cstdint>
#include <korvo/cache/byte_string.hpp>
#include <korvo/cache/instant.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace korvo {

using Bytes16 = std::array<std::byte, 16>;
using Bytes32 = std::array<std::byte, 32>;

// An instant with the lock that guards it.
struct GuardedInstant {
  explicit GuardedInstant(Instant initial) noexcept : point(initial) {}
  std::mutex lock;
  Instant point;
};

// The record's plain fields, stored inline. Empty byte strings own no storage.
struct PeerFields {
  ByteString pk;
  ByteString guid;
  ByteString name;
  ByteString address;
  ByteString country;
  ByteString region;
  ByteString platform;
  ByteString client;
  ByteString client_version;
  ByteString relay_hint;
  OptionalByteString auth_token;
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_received = 0;
  std::int64_t protocol_version = 1;
  std::optional<Bytes16> session_id;
  std::optional<Bytes16> device_id;
  std::optional<Bytes16> network_id;
};

class CachedPeer {
 public:
  // A new record behind a new handle (count 1). The cells are made in member order: the 32-byte
  // cell, the instant cell with its own clock reading, the guarded instant cell with a second
  // reading. Throws korvo::Failure when the clock cannot be read.
  static std::shared_ptr<CachedPeer> create();

  // A record of the given cells and fields: what a record read back from storage is built from.
  CachedPeer(std::shared_ptr<Bytes32> bytes, std::shared_ptr<Instant> instant,
             std::shared_ptr<GuardedInstant> guarded, PeerFields fields = {}) noexcept;
  CachedPeer(const CachedPeer&) = delete;
  CachedPeer& operator=(const CachedPeer&) = delete;
  // Releases the cells in member order, then the fields.
  ~CachedPeer();

  const std::shared_ptr<Bytes32>& bytes() const noexcept { return bytes_; }
  const std::shared_ptr<Instant>& instant() const noexcept { return instant_; }
  const std::shared_ptr<GuardedInstant>& guarded_instant() const noexcept { return guarded_; }
  const PeerFields& fields() const noexcept { return fields_; }

 private:
  std::shared_ptr<Bytes32> bytes_;
  std::shared_ptr<Instant> instant_;
  std::shared_ptr<GuardedInstant> guarded_;
  PeerFields fields_;
};

// One holder's share of a record: what a cache stores per id and hands to its callers.
using PeerHandle = std::shared_ptr<CachedPeer>;

}  // namespace korvo
