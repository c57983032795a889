#pragma once
// Encoding of one command for the wire.

#include <span>
#include <string>
#include <string_view>

namespace korvo::redis::detail {

// Appends the command `args` (its name first), encoded as the protocol's array of bulk strings, to
// `out`. Arguments are binary-safe. Throws std::bad_alloc when the encoding cannot be allocated.
void append_command(std::string& out, std::span<const std::string_view> args);

}  // namespace korvo::redis::detail
