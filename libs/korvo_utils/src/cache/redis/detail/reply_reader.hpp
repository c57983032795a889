#pragma once
// The protocol reader of one connection: bytes from the socket in, whole replies out, in order.
// hiredis parses; the replies are built straight into `Reply` values the caller provides, so a
// reply is never copied out of a parser-owned object.
//
// What one reply may claim is bounded, so that a few bytes from a hostile or broken server cannot
// make the reader allocate gigabytes: at most `kMaxElements` elements per array, `kMaxBulkBytes`
// per bulk string, `kMaxDepth` arrays within one another, and `kMaxLineBytes` for a line (status,
// error, length) still without its end. Beyond that the reader reports a protocol error that says
// which bound. An array's elements are allocated as they come, not as its header claims.

#include <cstddef>
#include <cstdint>
#include <korvo/cache/redis/detail/reply.hpp>
#include <string>

struct redisReader;

namespace korvo::redis::detail {

class ReplyReader {
 public:
  enum class Next : std::uint8_t { kReply, kNeedMore, kProtocolError };

  static constexpr std::size_t kMaxElements = std::size_t{1} << 20;
  static constexpr std::size_t kMaxBulkBytes = std::size_t{512} << 20;  // the server's own default
  static constexpr std::size_t kMaxDepth = 6;  // CLUSTER SLOTS nests 4 deep
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} << 10;

  // Throws std::bad_alloc.
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // False when the bytes break the protocol (see `error`).
  bool feed(const char* data, std::size_t size) noexcept;
  // Parses the next whole reply into `into`, a default `Reply`. A reply that is still incomplete
  // when `kNeedMore` comes back may stay partly built in `into`: the next call must pass the same
  // `into` again, unless none of the reply's bytes had come (see `mid_reply`).
  Next next(Reply& into) noexcept;
  // Whether some of the next reply's bytes have been parsed, after `next` said `kNeedMore`.
  bool mid_reply() const noexcept;
  // What went wrong, after `kProtocolError` or a failed `feed`.
  std::string error() const;
  // Forgets everything buffered, for a new connection.
  void reset();

  // What the hiredis callbacks see (reply_reader.cpp): where the next reply goes, and the bound a
  // reply broke, which hiredis itself would only call running out of memory.
  struct Context {
    Reply* target = nullptr;
    std::string violation;
  };

 private:
  // A bulk string whose length has come but whose bytes have not, or an unended line, past its
  // bound; notes the violation.
  bool pending_claim_too_large() noexcept;

  // Not movable: the hiredis reader points at `context_`.
  Context context_;
  redisReader* reader_;
};

}  // namespace korvo::redis::detail
