#pragma once

// The one checked writer of standard output. Every line the program prints on
// standard output goes through here, from whichever module prints it.

#include <span>
#include <string_view>

#include "sys/fd.hpp"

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

// What print_line and print_lines do, with the write call and the two
// descriptors given: writes `parts` whole to `out_fd` through `call`,
// resuming after short writes and retrying EINTR. On failure writes the
// diagnostic "failed printing to stdout: {io}\n" to `err_fd` and returns
// false (print_line then ends the process).
bool write_parts(int out_fd, int err_fd, std::span<const std::string_view> parts,
                 orvin_sys::WritevCall call = nullptr);

}  // namespace orvin_output
