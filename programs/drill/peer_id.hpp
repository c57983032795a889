#pragma once
// The ids of the drill's peers.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace drill {

// A peer's id: "mock_" followed by the index in plain decimal. Kept inline, since every pending
// read or remove task holds one: at most 16 characters, the longest being "mock_-2147483648".
class PeerId {
 public:
  explicit PeerId(std::int32_t index) noexcept;
  std::string_view view() const noexcept { return {text_.data(), size_}; }
  std::string text() const { return std::string(view()); }

 private:
  std::array<char, 16> text_{};
  std::uint8_t size_ = 0;
};

}  // namespace drill
