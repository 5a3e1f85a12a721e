#pragma once

// The process's limits on open descriptors, as the system tells them, and
// the most that directory mode's walkers, queues and readers ever take of
// them (each takes less where the limit is low: see
// conversion/gathering/descriptors).

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvin_sys {

// Folders a walker holds open at a time: deep enough for most trees,
// whose deeper folders are read ahead and closed.
inline constexpr std::size_t most_walker_folders = 64;
// Folders a decode queue holds for files not yet delivered.
inline constexpr std::size_t most_held_folders = 32;
// Data files in flight at a time over all reading threads of one queue.
inline constexpr std::size_t most_files_in_flight = 64;
// Folders the walk that plans a shared walk holds open at a time: it reads
// the top of the tree only, before the pieces take their shares.
inline constexpr std::size_t most_planning_folders = 16;

// Free descriptors that directory mode wants before it makes its rows'
// new files side by side: each row made ahead holds three until its turn
// and takes at most eight more while it is made, besides what the turn of
// the row being stored takes. Below it, the rows are made one at a time.
inline constexpr std::size_t free_descriptors_for_rows_ahead = 96;

// Threads of one shared walk at most, however many processors there are.
inline constexpr std::size_t most_walk_threads = 64;

// The most descriptors directory mode holds at once on `processors`
// processors: each walk or reading thread's folders, held folders, files in
// flight, ring and spare descriptor (a thread a processor, at most
// most_walk_threads), the rows made ahead, and a few of the run's own (the
// standard streams, the store's lock and folder).
constexpr std::size_t most_descriptors_held(std::size_t processors) {
  const std::size_t threads = processors < most_walk_threads ? processors : most_walk_threads;
  return threads * (most_walker_folders + most_held_folders + most_files_in_flight + 2) +
         free_descriptors_for_rows_ahead + 16;
}

// Grows the process's descriptor table to hold `descriptors` descriptors,
// or as many as the soft limit allows; to be called while the process has
// one thread. A table that grows while threads share it waits first for
// every processor to pass a quiescent point (an RCU grace period: 20-35 ms
// on a 15-CPU machine), and meanwhile every other thread that opens a
// descriptor waits too; grown before the threads start, it does not grow
// again (the kernel never shrinks it). Leaves nothing open. A table that
// cannot grow (no memory for it) stays as it was: the cost is only the
// wait, later.
void reserve_descriptor_table(std::size_t descriptors);

// The soft limit on open descriptors (RLIMIT_NOFILE), or 1024 when it cannot
// be read; an unlimited one counts as 1 << 20.
std::size_t open_file_limit();

// Descriptors open in the process right now (those it inherited included),
// counted up to `up_to`.
std::size_t open_descriptor_count(std::size_t up_to);

// The memory the system could give without swapping, in bytes (the
// kernel's MemAvailable: free memory and the page cache it may drop);
// nothing where it cannot be told.
std::optional<std::uint64_t> memory_available();

}  // namespace orvin_sys
