#pragma once

// The process's limits that decide how many descriptors the program may hold.

#include <cstddef>

namespace orvin_sys {

// The soft limit on open descriptors (RLIMIT_NOFILE), or 1024 when it cannot
// be read; an unlimited one counts as 1 << 20.
std::size_t open_file_limit();

}  // namespace orvin_sys
