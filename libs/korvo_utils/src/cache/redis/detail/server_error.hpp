#pragma once
// What a request throws when the server answered with an error reply: a `CacheFailure` that also
// keeps the server's own text, so that a cluster's router can tell a redirection (`MOVED`, `ASK`)
// from a failure.

#include <korvo/cache/cache_error.hpp>
#include <string>
#include <utility>

namespace korvo::redis::detail {

class ServerError : public CacheFailure {
 public:
  ServerError(const std::string& where, std::string reply)
      : CacheFailure(CacheError{where + " replied with an error: " + reply}),
        reply_(std::move(reply)) {}
  const std::string& reply() const noexcept { return reply_; }

 private:
  std::string reply_;
};

}  // namespace korvo::redis::detail
