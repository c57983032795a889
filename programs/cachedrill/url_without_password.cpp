/*
 * Finds the '@' that ends the user information, then rebuilds the URL from the scheme, the user
 * name and what follows that '@'.
 */
#include "url_without_password.hpp"

#include <algorithm>
#include <cctype>

namespace cachedrill {
namespace {

bool is_unix_scheme(std::string_view scheme) {
  constexpr std::string_view kUnix = "unix";
  return std::ranges::equal(scheme, kUnix, [](char a, char b) {
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // may hold.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

std::string url_without_password(std::string_view url) {
  constexpr std::string_view kSeparator = "://";
  const std::size_t scheme_end = url.find(kSeparator);
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + kSeparator.size();
  const std::string_view rest = url.substr(authority);
  // A socket path may hold '@' itself, so the search stops at its first '/'.
  const std::string_view searched =
      is_unix_scheme(url.substr(0, scheme_end)) ? rest.substr(0, rest.find('/')) : rest;
  const std::size_t at = searched.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view user_information = rest.substr(0, at);
  const std::string_view user = user_information.substr(0, user_information.find(':'));
  std::string shown(url.substr(0, authority));
  if (!user.empty()) shown.append(user).append("@");
  return shown.append(rest.substr(at + 1));
}

}  // namespace cachedrill
