#pragma once
// The scheme of a cache URL, as both the choice of a cache and the Redis URL parser read it.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace korvo::detail {

// What stands before the URL's first "://", when it has a scheme's form (RFC 3986: ALPHA *( ALPHA
// / DIGIT / "+" / "-" / "." )); none otherwise. A text of another form is never to be quoted in a
// message: when the scheme was left out ("user:secret://..."), it may hold a password, and a
// colon is what breaks the form.
inline std::optional<std::string_view> url_scheme(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto scheme_char = [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  if (scheme.empty() || !alpha(scheme.front()) || !std::ranges::all_of(scheme, scheme_char)) {
    return std::nullopt;
  }
  return scheme;
}

}  // namespace korvo::detail
