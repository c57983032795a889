#include "peer_id.hpp"

#include <algorithm>
#include <charconv>

namespace drill {

PeerId::PeerId(std::int32_t index) noexcept {
  constexpr std::string_view kPrefix = "mock_";
  char* const digits = std::copy(kPrefix.begin(), kPrefix.end(), text_.data());
  // Always fits: the prefix and at most eleven characters of a 32-bit number.
  const auto end = std::to_chars(digits, text_.data() + text_.size(), index).ptr;
  size_ = static_cast<std::uint8_t>(end - text_.data());
}

}  // namespace drill
