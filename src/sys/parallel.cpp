/*
 * Sizes and runs a pass split over threads: the processor count caps the number of parts, and
 * run_parts gives each part its thread and joins them all before it returns.
 */
#include "sys/parallel.hpp"

#include <sched.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>

namespace orvin_sys {

namespace {

constexpr std::size_t max_threads = 8;
constexpr std::size_t min_part_bytes = std::size_t{2} << 20;

}  // namespace

std::size_t processor_count() {
  return std::min(processors_available(), max_threads);
}

std::size_t processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long count = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    count = CPU_COUNT(&set);
  else
    count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count < 1) return 1;
  return static_cast<std::size_t>(count);
}

std::size_t part_count(std::size_t bytes) {
  // 5 MiB gives 2 parts; under 2 MiB the division gives 0, which the clamp raises to 1.
  return std::clamp<std::size_t>(bytes / min_part_bytes, 1, processor_count());
}

void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> left_over;
  if (parts > 1) threads.reserve(parts - 1);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      // The threads share the caller's `part` by reference, which holds because they are joined
      // before this function returns.
      threads.emplace_back(std::cref(part), i);
    } catch (const std::system_error&) {
      left_over.push_back(i);
    }
  }
  if (parts > 0) part(0);
  for (const std::size_t i : left_over) part(i);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace orvin_sys
