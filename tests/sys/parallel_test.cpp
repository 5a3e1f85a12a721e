// Splitting work into parts: where texts are cut, and that every part runs.

#include "sys/parallel.hpp"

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

TEST(PartCount, OnePartForSmallInputs) {
  EXPECT_EQ(part_count(0), 1u);
  EXPECT_EQ(part_count(std::size_t{2} << 20), 1u);
  EXPECT_EQ(part_count(std::size_t{1} << 40), processor_count());
  EXPECT_GE(processor_count(), 1u);
  EXPECT_LE(processor_count(), 8u);
}

}  // namespace
}  // namespace orvin_sys
