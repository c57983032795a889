#pragma once
// What a request throws when its connection broke or could not be made (refused, lost, or still
// backing off after a failed attempt), as opposed to a reply that came late or an error reply: the
// server at that address is not serving now, which a cluster's router answers by looking for the
// node that serves the slot instead. The command may or may not have reached the server.

#include <korvo/cache/cache_error.hpp>
#include <utility>

namespace korvo::redis::detail {

class ConnectionFailure : public CacheFailure {
 public:
  explicit ConnectionFailure(CacheError error) : CacheFailure(std::move(error)) {}
};

}  // namespace korvo::redis::detail
