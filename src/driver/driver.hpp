#pragma once

// The program's control flow above the command line.

#include "cli/cli.hpp"

namespace orvin_driver {

// Makes the process safe to write from: each of the descriptors 0, 1 and 2
// that is closed is opened on /dev/null, and SIGPIPE is ignored so that a
// write to a pipe without reader fails as an ordinary write error; so is
// SIGXFSZ, so that a write past the file size limit fails with EFBIG. Caps the
// allocator's arenas at two, so that memory stays bounded the same way
// whatever the number of decoding threads, and, where neither address space
// nor data is limited, has it grow its heaps 16 MiB at a time. Grows the
// descriptor table to hold what the run's threads may open at once. To be
// called first, while the process has one thread.
void prepare_process();

// Exit statuses of the modes. The parser's screens end the process with
// orvin_cli::screen_status or usage_error_status (cli/command.hpp), a failed
// write to standard output with orvin_output::write_failure_status.
inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;  // a mode returned a failure text

// Runs the mode that `cli` chooses: file mode when a file name is given,
// else directory mode when a directory is given, else the hint line. Prints
// the result on standard output and returns the exit status: 0 on success,
// 1 when the mode returned a failure text, or when memory ran out where no
// stage caught it (then "Cannot allocate memory (os error 12)" is printed).
// A failed write to standard output ends the process with status 101.
int run(const Cli& cli);

}  // namespace orvin_driver
