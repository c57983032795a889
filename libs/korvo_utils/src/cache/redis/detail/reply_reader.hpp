#pragma once
// The protocol reader of one connection: bytes from the socket in, whole replies out, in order.
// hiredis parses; the replies are built straight into `Reply` values the caller provides, so a
// reply is never copied out of a parser-owned object.

#include <cstddef>
#include <korvo/cache/redis/detail/reply.hpp>
#include <string>

struct redisReader;

namespace korvo::redis::detail {

class ReplyReader {
 public:
  enum class Next : std::uint8_t { kReply, kNeedMore, kProtocolError };

  // Throws std::bad_alloc.
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // False when the bytes break the protocol (see `error`).
  bool feed(const char* data, std::size_t size) noexcept;
  // Parses the next whole reply into `into`, a default `Reply`. A reply that is still incomplete
  // when `kNeedMore` comes back may stay partly built in `into`: the next call must pass the same
  // `into` again, unless none of the reply's bytes had come.
  Next next(Reply& into) noexcept;
  // What went wrong, after `kProtocolError` or a failed `feed`.
  std::string error() const;
  // Forgets everything buffered, for a new connection.
  void reset();

 private:
  // Not movable: the hiredis reader points at `target_`.
  Reply* target_ = nullptr;
  redisReader* reader_;
};

}  // namespace korvo::redis::detail
