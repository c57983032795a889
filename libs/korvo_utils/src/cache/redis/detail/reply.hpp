#pragma once
// A Redis reply, owned: what a command's request yields once its reply has been read. Built
// straight from the protocol reader, without an intermediate hiredis object; a bulk string's bytes
// are the only allocation a short reply needs.

#include <cstdint>
#include <string>
#include <vector>

namespace korvo::redis::detail {

struct Reply {
  enum class Kind : std::uint8_t { kNil, kString, kStatus, kError, kInteger, kArray };

  Kind kind = Kind::kNil;
  std::int64_t integer = 0;
  // The bytes of a bulk string, or the text of a status or error reply.
  std::string text;
  std::vector<Reply> elements;
};

}  // namespace korvo::redis::detail
