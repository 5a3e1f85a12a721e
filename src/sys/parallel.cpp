// How many threads a job is worth, and run_parts: the parts of one pass on
// threads of their own, whatever fails to start, with nothing thrown left on
// a thread.

#include "sys/parallel.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvin_sys {

namespace {

// More threads than this do not make one pass over memory faster.
constexpr std::size_t max_threads_a_pass = 8;
constexpr std::size_t min_part_bytes = std::size_t{2} << 20;

// The first exception thrown by any part, kept to be thrown again on the
// calling thread once every thread has ended. `mutex` guards `first`; the
// threads meet only here.
struct FirstThrown {
  std::mutex mutex;
  std::exception_ptr first;

  void keep(std::exception_ptr thrown) {
    const std::lock_guard lock(mutex);
    if (!first) first = std::move(thrown);
  }
};

}  // namespace

std::size_t processor_count() {
  return std::min(processors_available(), max_threads_a_pass);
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
  if (parts == 0) return;
  FirstThrown thrown;
  const auto guarded = [&](std::size_t i) {
    try {
      part(i);
    } catch (...) {
      thrown.keep(std::current_exception());
    }
  };
  // Both lists are made whole before any thread starts: a failure to grow
  // one while threads run would leave them unjoined.
  std::vector<std::thread> threads;
  std::vector<std::size_t> left_over;
  try {
    threads.reserve(parts - 1);
    left_over.reserve(parts - 1);
  } catch (const std::bad_alloc&) {
    // No room even for the lists: every part runs here, in order.
    for (std::size_t i = 0; i < parts; ++i) guarded(i);
    if (thrown.first) std::rethrow_exception(thrown.first);
    return;
  }
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(guarded, i);
    } catch (...) {
      // No thread (EAGAIN, or no memory for its state): the part runs here.
      left_over.push_back(i);
    }
  }
  guarded(0);
  for (const std::size_t i : left_over) guarded(i);
  for (std::thread& thread : threads) thread.join();
  if (thrown.first) std::rethrow_exception(thrown.first);
}

}  // namespace orvin_sys
