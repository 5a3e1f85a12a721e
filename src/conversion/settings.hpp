#pragma once

// How a directory run works: the settings that the row loop, the gathering
// and the decode queue read. They never change what a run gives.

#include <cstddef>
#include <functional>

#include "sys/batch_read.hpp"

namespace orvin_data {

// The lines of rows whose turn has not come that the walk keeps, in bytes
// (each line's text and its place in a list). Past it, the walk records the
// later rows' data files it meets (about 8 bytes a file, up to four times
// this budget) and decodes them at their row's turn; a row whose record
// goes past that too is given up and the tree is walked again for it at its
// turn. The results are the same whatever the budget. Row 1's lines are
// always kept, and so are the lines of the row being stored.
inline constexpr std::size_t default_read_ahead_budget = std::size_t{16} << 20;

// How the program reads its data files. A ThreadSanitizer build
// (ORVIN_PLAIN_READS) reads them by the plain calls: the sanitizer sees none
// of the kernel's writes into a ring's shared memory. A build-time choice,
// so that no user of a normal build can turn the ring off by accident.
#ifdef ORVIN_PLAIN_READS
inline constexpr orvin_sys::ReadPath default_read_path = orvin_sys::ReadPath::plain;
#else
inline constexpr orvin_sys::ReadPath default_read_path = orvin_sys::ReadPath::chosen;
#endif

// How a run works. The program runs with the defaults; tests set other
// values to reach the paths that large trees and rare failures take. The
// budget and the read path never change what a run gives.
struct RunSettings {
  std::size_t read_ahead_budget = default_read_ahead_budget;
  // Threads the walk is shared between (see gather_shared): 0 for as many
  // as the machine has processors (one on fewer than three), 1 for one
  // walk with the reads on worker threads.
  std::size_t walk_threads = 0;
  // How the data files are read (see orvin_sys::BatchReader).
  orvin_sys::ReadPath read_path = default_read_path;
  // The first decode of a batch meets an allocation failure, as if memory
  // had run out there (see DecodeQueueOptions::fail_next_allocation).
  bool fail_first_decode_allocation = false;
  // For tests of a tree changed while it is walked, and of where it is cut:
  // called with the number of pieces once a walk shared between threads has
  // cut the tree into them, before any piece is walked.
  std::function<void(std::size_t)> pieces_planned;
  // For tests of a thread that throws: called on each thread that a walk
  // shared between threads starts, before it takes a piece.
  std::function<void()> walk_thread_started;
};

}  // namespace orvin_data
