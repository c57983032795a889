#include <korvo/cache/redis/key_slot.hpp>
// Slots as a Redis 7 server in cluster mode gives them (CLUSTER KEYSLOT).

#include <gtest/gtest.h>

namespace korvo::redis {
namespace {

TEST(KeySlot, MatchesTheServersSlots) {
  struct Case {
    std::string_view key;
    std::uint16_t slot;
  };
  for (const auto& [key, slot] : {
           // CRC16/XMODEM's check value, 0x31C3, is below 16384 and so its own slot.
           Case{"123456789", 0x31C3}, Case{"", 0}, Case{"foo", 12182}, Case{"bar", 5061},
           Case{"mock_0", 11320}, Case{"mock_999999", 10656},
           // Hash tags: the first '{', the first '}' after it, and something between them.
           Case{"{user1000}.following", 3443}, Case{"{user1000}.followers", 3443},
           Case{"foo{bar}{zap}", 5061}, Case{"foo{{bar}}zap", 4015},  // the tag is "{bar"
           Case{"{bar", 4015},                                        // no '}': the whole key
           Case{"foo{}{bar}", 8363},  // an empty first tag: the whole key
           Case{"{}", 15257}, Case{"a{b", 13340}, Case{"bar}", 6624},
           Case{"}{x}", 16287},  // a '}' before the first '{' does not count
           Case{"{{}}", 4092},   // the tag is "{"
       }) {
    EXPECT_EQ(key_slot(key), slot) << key;
  }
}

}  // namespace
}  // namespace korvo::redis
