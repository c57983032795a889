/*
 * Narrows a key to its hash tag, when it has a usable one, and reduces the checksum of those bytes
 * to a slot number.
 */
#include <boost/crc.hpp>
#include <cstddef>
#include <korvo/cache/redis/key_slot.hpp>

namespace korvo::redis {
namespace {

std::string_view hashed_part(std::string_view key) noexcept {
  const std::size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const std::size_t close = key.find('}', open + 1);
  // An empty tag ends the search: in "a{}{b}" open is 1 and close is 2, so the whole key is
  // hashed.
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

}  // namespace

std::uint16_t key_slot(std::string_view key) noexcept {
  const std::string_view hashed = hashed_part(key);
  boost::crc_optimal<16, 0x1021, 0, 0, false, false> crc;
  crc.process_bytes(hashed.data(), hashed.size());
  return static_cast<std::uint16_t>(crc.checksum() % kClusterSlots);
}

}  // namespace korvo::redis
