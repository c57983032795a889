#pragma once
// Settings taken from the process environment.

#include <expected>
#include <string>
#include <string_view>

namespace peerdrill {

// Reads the setting `name` from the environment. Besides `name` itself, the setting may be given
// under its alternative spelling: `name` upper-cased with full Unicode case mapping (so "ß" becomes
// "SS") and every '_' turned into '-', e.g. CACHE_URL may also be given as CACHE-URL. `name` wins
// when both are present; a variable whose value is not valid UTF-8 is treated as absent. A present
// but empty `name` still wins, so an empty override cannot fall through to the other spelling.
//
// Fails with "<alternative> is not set" when the chosen value is empty. Not safe to call while
// another thread may call setenv, putenv or unsetenv: it reads the environment with std::getenv.
std::expected<std::string, std::string> read_env_setting(std::string_view name);

}  // namespace peerdrill
