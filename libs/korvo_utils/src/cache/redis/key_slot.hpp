#pragma once
// The hash slot of a key in a Redis Cluster: which of its 16384 slots, and so which node, holds
// the key. CRC16 (XMODEM: polynomial 0x1021, initial value 0) of the key modulo 16384. When the key
// holds a hash tag, a '{' followed later by a '}' with at least one byte between the first '{' and
// the first '}' after it, only those bytes are hashed, so that keys with one tag share a slot.

#include <cstdint>
#include <string_view>

namespace korvo::redis {

inline constexpr std::uint16_t kClusterSlots = 16384;

std::uint16_t key_slot(std::string_view key) noexcept;

}  // namespace korvo::redis
