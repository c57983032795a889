#pragma once
// Fatal errors of the program: one report on standard error, then exit status 101 at once, even
// while worker threads run.

#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace drill {

inline constexpr int kFatalExitStatus = 101;

// Reports "thread '<name>' failed at <file>:<line>: <message>" and ends the process.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// The same, with ": " and the debug rendering of the failure value after the message.
[[noreturn]] void fatal(std::string_view message, std::string_view value,
                        std::source_location where = std::source_location::current());

// Debug rendering of an operating-system error: "<description> (os error <number>)".
std::string os_error_rendering(const std::error_code& error);

}  // namespace drill
