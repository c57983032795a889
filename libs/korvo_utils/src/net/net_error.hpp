#pragma once
// The failure of a network operation: what the system (or Asio) reported, as a `std::error_code`,
// with the operation it ended. Compare `code()` with `std::errc` values
// (`std::errc::connection_refused`, `std::errc::connection_reset`, `std::errc::broken_pipe`...).
// An end of stream is no failure: reads report it in their result (stream.hpp). A stop is none
// either: it throws `korvo::OperationCancelled`.

#include <string>
#include <system_error>

namespace korvo::net {

class NetError : public std::system_error {
 public:
  // `what()` reads "<operation>: <the system's message>".
  NetError(std::error_code code, const std::string& operation)
      : std::system_error(code, operation) {}
};

}  // namespace korvo::net
