#pragma once
// SipHash with a 128-bit key, for hash tables whose placement must not be predictable from outside.
// `siphash<2, 4>` is the reference variant (checked against its published vectors); the cache uses
// the faster `siphash<1, 3>`, which keeps the same construction with fewer rounds.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace korvo {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;

  static SipKey random() {
    std::random_device source;
    auto word = [&] { return (std::uint64_t{source()} << 32) | source(); };
    return SipKey{word(), word()};
  }
};

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(const SipKey& key, std::string_view data) noexcept {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t word) {
    v3 ^= word;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0 ^= word;
  };
  static_assert(std::endian::native == std::endian::little, "words are read little-endian");

  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t offset = 0; offset < whole; offset += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data.data() + offset, 8);
    absorb(word);
  }
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  if (whole < data.size()) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, data.data() + whole, data.size() - whole);
    last |= tail;
  }
  absorb(last);
  v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// A keyed SipHash-1-3 hasher for string keys, usable for heterogeneous lookup with string views.
class SipHasher13 {
 public:
  using is_transparent = void;
  // SipHash output is already well mixed; the table need not mix it again.
  using is_avalanching = void;

  explicit SipHasher13(SipKey key) noexcept : key_(key) {}
  std::size_t operator()(std::string_view bytes) const noexcept {
    return siphash<1, 3>(key_, bytes);
  }

 private:
  SipKey key_;
};

}  // namespace korvo
