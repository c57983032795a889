#pragma once
// The command lines of peer_service and load_client: `--name value` pairs.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// The whole of `text` as a decimal number that fits a `Number`.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const char* const end = text.data() + text.size();
  const auto [parsed_to, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || parsed_to != end) return std::nullopt;
  return value;
}

// "HOST:PORT", the host an IPv4 or IPv6 address ("127.0.0.1:7000", "[::1]:0"); no name lookup.
inline std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(std::string(host), error);
  const std::optional<unsigned short> port = parse_number<unsigned short>(text.substr(colon + 1));
  if (error || !port) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, *port);
}

// Hands each `--name value` pair of `arguments` (the program's name left out) to `take`, which
// says whether it knows the name and accepts the value. False when one is refused or left alone.
template <class Take>
bool take_options(std::span<char* const> arguments, Take take) {
  if (arguments.size() % 2 != 0) return false;
  for (std::size_t index = 0; index < arguments.size(); index += 2) {
    if (!take(std::string_view(arguments[index]), std::string_view(arguments[index + 1]))) {
      return false;
    }
  }
  return true;
}
