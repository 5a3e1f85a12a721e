#pragma once

// Splitting one pass over a large input, or a stream of small jobs, over the
// processors this process may run on.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace orvin_data {

// Threads worth starting for one job: one per processor this process may
// run on (its CPU affinity), at most 8; at least 1.
std::size_t processor_count();

// How many parts a pass over `bytes` bytes is split into: processor_count(),
// fewer where a part would be under 2 MiB (starting a thread costs about as
// much as checking 100 KiB); at least 1.
std::size_t part_count(std::size_t bytes);

// Calls part(i) for every i in [0, parts) and returns once all calls have
// returned: part 0 on the calling thread, each other part on a thread of its
// own. A part whose thread cannot be started runs on the calling thread.
// `part` must not throw.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

// Cuts `text` into at most `parts` stretches of whole lines, of about equal
// size: the stretches' start offsets, the first 0, each other just after a
// line feed. Fewer stretches come back when the text has too few lines.
//   "a\nb\nc\nd", 2 -> {0, 4}   ("a\nb\n" and "c\nd")
std::vector<std::size_t> line_stretch_starts(std::string_view text, std::size_t parts);

}  // namespace orvin_data
