/*
 * Checks the SipHash-2-4 function against known outputs for prefixes of one message, then checks
 * that the SipHash-1-3 hasher object depends on both its key and its input.
 */
#include <gtest/gtest.h>

#include <korvo/cache/hashmap/detail/siphash.hpp>
#include <string>

namespace korvo {
namespace {

// The reference vectors: key 00 01 .. 0f, message 00 01 .. (n-1) for length n.
TEST(SipHash, MatchesThePublishedSipHash24Vectors) {
  // The key bytes are read as two little-endian words, so byte 00 is the lowest byte of the first
  // word.
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string message;
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  struct Vector {
    std::size_t length;
    std::uint64_t expected;
  };
  for (const auto& [length, expected] : {
           Vector{0, 0x726fdb47dd0e0e31ULL},
           Vector{1, 0x74f839c593dc67fdULL},
           Vector{3, 0x85676696d7fb7e2dULL},
           Vector{7, 0xab0200f58b01d137ULL},
           Vector{8, 0x93f5f5799a932462ULL},
           Vector{15, 0xa129ca6149be45e5ULL},
           Vector{16, 0x3f2acc7f57c29bdbULL},
           Vector{63, 0x958a324ceb064572ULL},
       }) {
    // The extra parentheses keep the comma in `<2, 4>` from splitting the macro's arguments.
    EXPECT_EQ((siphash<2, 4>(key, std::string_view(message).substr(0, length))), expected)
        << "length " << length;
  }
}

TEST(SipHash, KeyedHasherDependsOnTheKey) {
  const SipHasher13 first(SipKey{1, 2});
  const SipHasher13 same(SipKey{1, 2});
  // Keys and inputs are fixed, so the inequalities below cannot fail by chance on some runs.
  const SipHasher13 other(SipKey{3, 4});
  EXPECT_EQ(first("mock_1"), same("mock_1"));
  EXPECT_NE(first("mock_1"), other("mock_1"));
  EXPECT_NE(first("mock_1"), first("mock_2"));
}

}  // namespace
}  // namespace korvo
