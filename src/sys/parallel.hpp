#pragma once

// Threads: how many are worth starting, and running the parts of one pass
// side by side.

#include <cstddef>
#include <functional>

namespace orvin_sys {

// Threads worth starting for one job: one per processor this process may
// run on (its CPU affinity), at most 8; at least 1.
std::size_t processor_count();

// The processors this process may run on (its CPU affinity), however many;
// at least 1.
std::size_t processors_available();

// How many parts a pass over `bytes` bytes is split into: processor_count(),
// fewer where a part would be under 2 MiB (starting a thread costs about as
// much as checking 100 KiB); at least 1.
std::size_t part_count(std::size_t bytes);

// Calls part(i) for every i in [0, parts) and returns once all calls have
// returned: part 0 on the calling thread, each other part on a thread of its
// own. A part whose thread cannot be started (no process slot, no memory
// for its state) runs on the calling thread, after part 0. Nothing thrown
// leaves a thread: when a part throws, the other parts still run, and once
// all have returned the first exception thrown is thrown again here, on the
// calling thread (std::bad_alloc reaches the caller's own handling of it).
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

}  // namespace orvin_sys
