#pragma once

// The process's limits on open descriptors, as the system tells them.

#include <cstddef>

namespace orvin_sys {

// The soft limit on open descriptors (RLIMIT_NOFILE), or 1024 when it cannot
// be read; an unlimited one counts as 1 << 20.
std::size_t open_file_limit();

// Descriptors open in the process right now (those it inherited included),
// counted up to `up_to`.
std::size_t open_descriptor_count(std::size_t up_to);

}  // namespace orvin_sys
