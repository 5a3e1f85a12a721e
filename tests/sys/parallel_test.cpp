// Splitting work into parts: where texts are cut, and that every part runs.

#include "sys/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_sys {
namespace {

TEST(RunParts, CallsEveryPartOnce) {
  for (const std::size_t parts : {0u, 1u, 2u, 8u, 40u}) {
    std::vector<std::atomic<int>> calls(parts);
    run_parts(parts, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(calls[i].load(), 1) << parts << " " << i;
  }
}

// The threads follow the processors the process may run on (as taskset
// gives them): one processor means one part whatever the size, and a part is
// never smaller than the contract's 2 MiB.
TEST(PartCount, FollowsTheProcessorsThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  const std::size_t huge = std::size_t{1} << 40;
  for (const std::size_t allowed : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (allowed > cpus.size()) continue;
    SCOPED_TRACE(allowed);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    const std::size_t threads = std::min<std::size_t>(allowed, 8);
    EXPECT_EQ(processor_count(), threads);
    EXPECT_EQ(processors_available(), allowed);
    EXPECT_EQ(part_count(huge), threads);
    EXPECT_EQ(part_count(0), 1u);
    EXPECT_EQ(part_count(std::size_t{2} << 20), 1u);
    for (const std::size_t bytes : {std::size_t{3} << 20, std::size_t{4} << 20, std::size_t{9} << 20}) {
      const std::size_t parts = part_count(bytes);
      EXPECT_GE(parts, 1u);
      EXPECT_LE(parts, threads);
      if (parts > 1) {
        EXPECT_GE(bytes / parts, std::size_t{2} << 20) << bytes;
      }
      if (threads > 1 && bytes >= std::size_t{4} << 20) {
        EXPECT_GT(parts, 1u) << bytes;  // two parts of 2 MiB fit
      }
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace orvin_sys
