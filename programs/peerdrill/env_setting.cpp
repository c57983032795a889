#include "env_setting.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace peerdrill {
namespace {

std::string alternative_name(std::string_view name) {
  std::string alternative;
  // Root locale: the spelling must not depend on the user's locale (no Turkish dotted I).
  icu::UnicodeString::fromUTF8(name).toUpper(icu::Locale::getRoot()).toUTF8String(alternative);
  // '_' is ASCII, so it never occurs inside a multi-byte sequence and a byte replace is safe.
  std::ranges::replace(alternative, '_', '-');
  return alternative;
}

bool is_valid_utf8(const char* text) {
  // Pre-flight conversion: no output buffer, so a valid string ends in U_BUFFER_OVERFLOW_ERROR (or
  // no error at all when empty), while ill-formed input, including encoded surrogates and overlong
  // forms, reports U_INVALID_CHAR_FOUND. Length -1 relies on getenv's NUL terminator.
  UErrorCode status = U_ZERO_ERROR;
  int32_t utf16_length = 0;
  u_strFromUTF8(nullptr, 0, &utf16_length, text, -1, &status);
  return U_SUCCESS(status) || status == U_BUFFER_OVERFLOW_ERROR;
}

// The variable's text, or nothing when it is absent or not valid UTF-8.
std::optional<std::string> usable_variable(const std::string& name) {
  // Nothing in this program changes its environment, so reading it races with nothing.
  const char* raw = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::expected<std::string, std::string> read_env_setting(std::string_view name) {
  const std::string alternative = alternative_name(name);
  std::string value;
  if (alternative != name) {
    std::optional<std::string> first = usable_variable(std::string(name));
    std::optional<std::string> second = usable_variable(alternative);
    value = first ? *std::move(first) : std::move(second).value_or(std::string());
  } else {
    value = usable_variable(alternative).value_or(std::string());
  }
  if (value.empty()) return std::unexpected(alternative + " is not set");
  return value;
}

}  // namespace peerdrill
