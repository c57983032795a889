#pragma once
// The report on standard output: one line at a time, line-buffered. A line that cannot be written
// (a full disk, a closed pipe) is a fatal error; SIGPIPE is ignored so that a closed pipe shows up
// as a write error instead of killing the process silently.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace drill {

// Makes standard output line-buffered and turns SIGPIPE into write errors. Call once at start-up.
void prepare_standard_output();

// Writes `line` and a line feed to standard output; fatal on failure.
void write_report_line(std::string_view line);

// Replaces each "{}" of `pattern`, in order, with the next value in plain decimal.
std::string fill_placeholders(std::string_view pattern,
                              std::initializer_list<std::uint64_t> values);

}  // namespace drill
