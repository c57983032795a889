#pragma once
// Length-counted byte sequences that own their storage, sixteen bytes each: records hold eleven
// of them and are multiplied by a million, and nothing ever grows one in place, so there is no
// capacity field and no small-string buffer. An empty (or absent) string owns no storage.

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

namespace korvo {

class ByteString {
 public:
  ByteString() noexcept = default;
  explicit ByteString(std::string_view bytes)
      : data_(bytes.empty() ? nullptr : std::make_unique_for_overwrite<char[]>(bytes.size())),
        size_(bytes.size()) {
    if (size_ != 0) std::memcpy(data_.get(), bytes.data(), size_);
  }

  std::string_view view() const noexcept { return {data_.get(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool owns_storage() const noexcept { return data_ != nullptr; }

 private:
  friend class OptionalByteString;
  // A string with no storage and an impossible size, which OptionalByteString reads as absent.
  static ByteString absent_marker(std::size_t size) noexcept {
    ByteString marker;
    marker.size_ = size;
    return marker;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// An optional byte string in the space of one (std::optional would add eight bytes): absence is
// a size that no present string can have.
class OptionalByteString {
 public:
  OptionalByteString() noexcept = default;
  explicit OptionalByteString(std::string_view bytes) : value_(bytes) {}

  bool has_value() const noexcept { return value_.size() != kAbsent; }
  std::optional<std::string_view> view() const noexcept {
    if (!has_value()) return std::nullopt;
    return value_.view();
  }

 private:
  static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();
  ByteString value_{ByteString::absent_marker(kAbsent)};
};

}  // namespace korvo
