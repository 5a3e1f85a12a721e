// Splitting work into parts: where texts are cut, and that every part runs.

#include "parallel.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_data {
namespace {

TEST(LineStretchStarts, CutsJustAfterLineFeedsIntoAboutEqualParts) {
  const struct {
    std::string_view text;
    std::size_t parts;
    // Can hold fewer offsets than `parts`, since a cut needs a line feed with text after it:
    // "abcdef\ng" has one, at offset 6, so even 8 parts give {0, 7}.
    std::vector<std::size_t> starts;
  } cases[] = {
      {"a\nb\nc\nd", 2, {0, 4}},
      {"a\nb\nc\nd", 4, {0, 2, 4, 6}},
      {"a\nb\nc\nd", 1, {0}},
      {"a\nb\nc\nd", 0, {0}},
      // Never an empty last stretch, never two cuts at one place.
      {"a\nb\n", 4, {0, 2}},
      {"abcdef\ng", 3, {0, 7}},
      {"abcdef\ng", 8, {0, 7}},
      {"\n\n\n", 3, {0, 2}},
      {"", 4, {0}},
      {"no line feed", 4, {0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line_stretch_starts(c.text, c.parts), c.starts) << testing::PrintToString(c.text) << c.parts;
}

TEST(RunParts, CallsEveryPartOnce) {
  for (const std::size_t parts : {0u, 1u, 2u, 8u, 40u}) {
    // One counter per part, so that a part run twice cannot hide one left out; atomic, since parts
    // may run on several threads at once.
    std::vector<std::atomic<int>> calls(parts);
    run_parts(parts, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(calls[i].load(), 1) << parts << " " << i;
  }
}

TEST(PartCount, OnePartForSmallInputs) {
  EXPECT_EQ(part_count(0), 1u);
  EXPECT_EQ(part_count(std::size_t{2} << 20), 1u);
  // Only a size is passed, so a tebibyte costs no memory here; the count stops at the processor
  // count, itself kept within 1 to 8.
  EXPECT_EQ(part_count(std::size_t{1} << 40), processor_count());
  EXPECT_GE(processor_count(), 1u);
  EXPECT_LE(processor_count(), 8u);
}

}  // namespace
}  // namespace orvin_data
