#pragma once
// A length-counted byte sequence that owns its storage. Sixteen bytes: records hold ten of them
// and are multiplied by a million, and nothing ever grows one in place, so there is no capacity
// field and no small-string buffer. An empty string owns no storage.

#include <cstddef>
#include <cstring>
#include <memory>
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
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace korvo
