/*
 * Splits a pass over a large text among threads that live for that one call. The functions share
 * no state: part_count bounds the parts, line_stretch_starts may return fewer, and run_parts takes
 * the final number.
 */
#include "parallel.hpp"

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

namespace orvin_data {

namespace {

constexpr std::size_t max_threads = 8;
constexpr std::size_t min_part_bytes = std::size_t{2} << 20;

}  // namespace

std::size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long count = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    count = CPU_COUNT(&set);
  else
    count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure.
  if (count < 1) return 1;
  return std::min(static_cast<std::size_t>(count), max_threads);
}

std::size_t part_count(std::size_t bytes) {
  // With two or more processors, 5 MiB gives 2 parts; 1 MiB divides to 0 and is raised to 1.
  return std::clamp<std::size_t>(bytes / min_part_bytes, 1, processor_count());
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> left_over;
  if (parts > 1) threads.reserve(parts - 1);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      // The threads share the caller's function object, which the joins below keep in scope long
      // enough.
      threads.emplace_back(std::cref(part), i);
    } catch (const std::system_error&) {
      left_over.push_back(i);
    }
  }
  if (parts > 0) part(0);
  for (const std::size_t i : left_over) part(i);
  for (std::thread& thread : threads) thread.join();
}

std::vector<std::size_t> line_stretch_starts(std::string_view text, std::size_t parts) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < parts; ++i) {
    // For 7 bytes in 2 parts the aim is 3. After a line longer than a part, the search resumes at
    // the last start.
    const std::size_t aim = std::max(starts.back(), text.size() / parts * i);
    const std::size_t newline = text.find('\n', aim);
    // A final line feed starts no stretch, so none is empty.
    if (newline == std::string_view::npos || newline + 1 >= text.size()) break;
    if (newline + 1 > starts.back()) starts.push_back(newline + 1);
  }
  return starts;
}

}  // namespace orvin_data
