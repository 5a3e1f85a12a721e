// The line algebra the sort, the merge and the file side share: splitting a
// file's text into lines, the header line, and the cut into stretches.

#include "store/lines.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvin_store::csv_header;
using Lines = std::vector<std::string_view>;

TEST(SplitLines, ReadingRules) {
  const struct {
    std::string_view text;
    Lines lines;
    bool joined;
  } cases[] = {
      {"", {}, true},
      {"a", {"a"}, true},
      {"a\nb", {"a", "b"}, true},
      {"a\nb\n", {"a", "b"}, false},      // a final line feed makes no empty line
      {"a\r\nb\r\n", {"a", "b"}, false},  // CR before LF goes with it
      {"a\r\nb", {"a", "b"}, false},
      {"a\rb\nc\r", {"a\rb", "c\r"}, true},  // a lone CR stays in its line
      {"a\n\nb", {"a", "", "b"}, true},      // empty lines in between are lines
      {"\n", {""}, false},
      {"\n\n", {"", ""}, false},
      {"\r\n", {""}, false},
      {"a\n\r\n\nb", {"a", "", "", "b"}, false},
  };
  for (const auto& c : cases) {
    Lines lines{"kept"};
    EXPECT_EQ(orvin_store::split_lines(c.text, lines), c.joined) << testing::PrintToString(c.text);
    Lines expected{"kept"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected) << testing::PrintToString(c.text);
  }
}

TEST(IsHeaderLine, HeaderWithOrWithoutCarriageReturn) {
  const struct {
    std::string line;
    bool header;
  } cases[] = {
      {std::string(csv_header), true},
      {std::string(csv_header) + "\r", true},
      {std::string(csv_header) + "\r\r", false},
      {std::string(csv_header) + ";", false},
      {"timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5", false},
      {"1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orvin_store::is_header_line(c.line), c.header) << c.line;
}

TEST(LineStretchStarts, CutsJustAfterLineFeedsIntoAboutEqualParts) {
  const struct {
    std::string_view text;
    std::size_t parts;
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
    EXPECT_EQ(orvin_store::line_stretch_starts(c.text, c.parts), c.starts)
        << testing::PrintToString(c.text) << c.parts;
}

}  // namespace
