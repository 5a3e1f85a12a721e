#pragma once

// The one checked writer of standard output. Every line the program prints on
// standard output goes through here, from whichever module prints it.

#include <string_view>

namespace orvin_output {

// Writes `line` and one line feed to standard output at once (standard output
// is line-buffered: nothing is held back after the newline). If the write
// fails, prints "failed printing to stdout: {io}" on standard error and ends
// the process with status 101; it does not return then.
void print_line(std::string_view line);

// Writes `lines`, a text of whole lines each ended by a line feed, in as few
// system calls as its size allows. Fails as print_line does.
void print_lines(std::string_view lines);

// Status of a process whose write to standard output failed.
inline constexpr int write_failure_status = 101;

}  // namespace orvin_output
