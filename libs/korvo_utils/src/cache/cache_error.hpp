#pragma once
// The error a cache construction can fail with.

#include <string>

namespace korvo {

struct CacheError {
  std::string message;

  // Debug rendering, as used in fatal-error reports.
  std::string debug_string() const { return "CacheError { message: \"" + message + "\" }"; }
};

}  // namespace korvo
