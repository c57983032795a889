#pragma once
// Turns a failure that Asio reported into the `NetError` that the network operations throw.

#include <boost/system/error_code.hpp>
#include <korvo/net/net_error.hpp>
#include <system_error>

namespace korvo::net::detail {

[[noreturn]] inline void throw_net_error(const std::error_code& error, const char* operation) {
  throw NetError(error, operation);
}

[[noreturn]] inline void throw_net_error(const boost::system::error_code& error,
                                         const char* operation) {
  throw_net_error(static_cast<std::error_code>(error), operation);
}

}  // namespace korvo::net::detail
