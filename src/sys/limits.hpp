#pragma once

// The process's limits that decide how many descriptors the program may hold.

#include <cstddef>

namespace orvin_sys {

// The soft limit on open descriptors (RLIMIT_NOFILE), or 1024 when it cannot
// be read; an unlimited one counts as 1 << 20.
std::size_t open_file_limit();

// Descriptors open in the process right now (those it inherited included),
// counted up to `up_to`.
std::size_t open_descriptor_count(std::size_t up_to);

// How directory mode shares the process's descriptors: the walker's
// directory descriptors, the decode queue's held folder descriptors, and the
// worker threads (each holds one data file open at a time). Made from the
// open-file limit less what is open already and a reserve for the standard
// streams, the store lock and the CSV file side; at most 64 and 32 folders,
// as many as fit down to one and none; the workers are `workers` unless
// fewer fit.
//
// Data files open at a time over all reading threads (each thread's ring
// being one more descriptor) come from what is left after that: at most
// max_files_in_flight, at least one a reading thread.
struct DescriptorBudget {
  std::size_t walker_dirs;
  std::size_t queue_dirs;
  std::size_t workers;
  std::size_t files_in_flight = 1;
};
inline constexpr std::size_t max_files_in_flight = 64;
DescriptorBudget descriptor_budget(std::size_t workers);

// The same, for a given limit and count of descriptors already open.
DescriptorBudget descriptor_budget(std::size_t workers, std::size_t limit, std::size_t open_now);

}  // namespace orvin_sys
