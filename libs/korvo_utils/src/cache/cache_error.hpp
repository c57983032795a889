#pragma once
// The error of a cache: what a construction returns when it fails, and what an operation of a
// cache that can fail (a networked one) throws from its `co_await`.

#include <stdexcept>
#include <string>
#include <utility>

namespace korvo {

struct CacheError {
  std::string message;

  // Debug rendering, as used in fatal-error reports.
  std::string debug_string() const { return "CacheError { message: \"" + message + "\" }"; }
};

// Thrown by a `get`, `insert` or `remove` that could not be carried out (the server is gone, no
// reply came in time, the reply could not be decoded). The in-memory cache never throws it.
class CacheFailure : public std::runtime_error {
 public:
  explicit CacheFailure(CacheError error)
      : std::runtime_error(error.message), error_(std::move(error)) {}
  const CacheError& error() const noexcept { return error_; }

 private:
  CacheError error_;
};

}  // namespace korvo
