// The merge of a row's new lines: two lists, and the one-pass merge into a
// file's own text and its stretches.

#include "store/merge.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sorted_lines.hpp"

#include "sys/text_at_edge.hpp"

namespace {

using orvin_test::Lines;
using orvin_test::sorted_unique;

TEST(MergeLines, TableOfCases) {
  const struct {
    Lines lines;
    Lines fresh;
    Lines merged;
    bool unchanged;
  } cases[] = {
      {{}, {}, {}, true},
      {{"a", "b"}, {}, {"a", "b"}, true},
      {{"a", "b"}, {"b", "a", "b"}, {"a", "b"}, true},
      {{}, {"b", "a", "b"}, {"a", "b"}, false},
      {{"b", "d"}, {"e", "a", "c", "d"}, {"a", "b", "c", "d", "e"}, false},
      // Bytes compare as unsigned values; a prefix comes first; text order,
      // not numeric order.
      {{"9;x", "\xc3\xa9"}, {"10;y", "9", ""}, {"", "10;y", "9", "9;x", "\xc3\xa9"}, false},
      // Not strictly ascending: the whole list is sorted.
      {{"b", "a"}, {}, {"a", "b"}, false},
      {{"a", "a"}, {"a"}, {"a"}, false},
      {{"c", "a", "c"}, {"b", "c"}, {"a", "b", "c"}, false},
  };
  for (const auto& c : cases) {
    Lines lines = c.lines;
    Lines fresh = c.fresh;
    EXPECT_EQ(orvin_store::merge_lines(lines, fresh), c.unchanged) << testing::PrintToString(c.lines);
    EXPECT_EQ(lines, c.merged) << testing::PrintToString(c.lines);
  }
}

TEST(MergeLines, SortedAndUnsortedPathsAgreeWithSortAndUnique) {
  std::mt19937 random(12345);
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) {
    std::string line(static_cast<std::size_t>(random() % 4), 'a');
    for (char& c : line) c = static_cast<char>("ab;\xff"[random() % 4]);
    pool.push_back(line);
  }
  for (int round = 0; round < 500; ++round) {
    Lines lines;
    Lines fresh;
    for (auto n = random() % 12; n > 0; --n) lines.push_back(pool[random() % pool.size()]);
    for (auto n = random() % 12; n > 0; --n) fresh.push_back(pool[random() % pool.size()]);
    if (round % 2 == 0) lines = sorted_unique(lines);  // the usual, sorted store
    Lines all = lines;
    all.insert(all.end(), fresh.begin(), fresh.end());
    const Lines expected = sorted_unique(all);
    const Lines before = lines;
    const bool unchanged = orvin_store::merge_lines(lines, fresh);
    ASSERT_EQ(lines, expected) << round;
    EXPECT_EQ(unchanged, lines == before && orvin_store::is_strictly_ascending(before)) << round;
  }
}

std::string joined(const Lines& runs) {
  std::string text;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) text += '\n';
    text += runs[i];
  }
  return text;
}

TEST(MergeIntoText, TableOfCases) {
  const std::string header(orvin_store::csv_header);
  const struct {
    std::string text;
    Lines fresh;  // sorted, no repeats
    std::optional<std::string> body;
    bool unchanged;
  } cases[] = {
      {header, {}, "", true},
      {header, {"1;a", "2;b"}, "1;a\n2;b", false},
      {header + "\n10;a\n12;c", {"11;b", "12;c", "13;d"}, "10;a\n11;b\n12;c\n13;d", false},
      {header + "\n10;a\n12;c", {"10;a", "12;c"}, "10;a\n12;c", true},
      {header + "\n10;a\n12;c", {"0;z"}, "0;z\n10;a\n12;c", false},
      {header + "\n10;a\n12;c", {"10;b"}, "10;a\n10;b\n12;c", false},
      // An empty line is a line, and sorts first.
      {header + "\n\n5;x", {"1;a"}, "\n1;a\n5;x", false},
      {header + "\n\n5;x", {}, "\n5;x", true},
      // A CR that is not before a line feed is part of the last line.
      {header + "\n5;x\r", {}, "5;x\r", true},
      // Any other form is left to the full merge.
      {"", {"1;a"}, "1;a", false},
      {"", {}, "", false},
      {header + "\n", {}, std::nullopt, false},
      {header + "\r\n1;a", {}, std::nullopt, false},
      {header + "\n1;a\r\n2;b", {}, std::nullopt, false},
      {header + "\n1;a\n", {}, std::nullopt, false},
      {header + "\n2;b\n1;a", {}, std::nullopt, false},
      {header + "\n1;a\n1;a", {}, std::nullopt, false},
      {header + "x\n1;a", {}, std::nullopt, false},
      {"1;a\n" + header, {}, std::nullopt, false},
      // Lines that fall out of order, or a CR, just where the body is cut
      // into stretches (and everywhere else).
      {header + "\n1;a\n2;b\n2;b\n3;c\n4;d", {}, std::nullopt, false},
      {header + "\n1;a\n3;b\n2;b\n3;c\n4;d", {}, std::nullopt, false},
      {header + "\n1;a\n2;b\r\n3;c\n4;d\n5;e", {}, std::nullopt, false},
      {header + "\n1;a\n3;c\n5;e\n7;g",
       {"0;z", "2;b", "3;c", "4;d", "6;f", "8;h"},
       "0;z\n1;a\n2;b\n3;c\n4;d\n5;e\n6;f\n7;g\n8;h",
       false},
      {header + "\n1;a\n3;c\n5;e\n7;g", {"1;a", "5;e", "7;g"}, "1;a\n3;c\n5;e\n7;g", true},
  };
  for (const auto& c : cases) {
    for (const std::size_t parts : {1u, 2u, 3u, 8u}) {
      const auto merged = orvin_store::merge_into_text(c.text, c.fresh, parts);
      ASSERT_EQ(merged.has_value(), c.body.has_value()) << testing::PrintToString(c.text) << parts;
      if (!merged) continue;
      EXPECT_EQ(joined(merged->runs), *c.body) << testing::PrintToString(c.text) << parts;
      EXPECT_EQ(merged->unchanged, c.unchanged) << testing::PrintToString(c.text) << parts;
    }
  }
}

// Whatever the text, the fast merge either declines or gives what splitting,
// dropping the header and sorting give; it never declines the form this
// program writes.
TEST(MergeIntoText, AgreesWithTheFullMerge) {
  std::mt19937 random(4242);
  const std::string header(orvin_store::csv_header);
  const std::string pool[] = {"", "1;a", "1;b", "10;a", "2;a", "2;a\r", "\xc3\xa9", "9"};
  for (int round = 0; round < 3000; ++round) {
    Lines body;
    for (auto n = random() % 12; n > 0; --n) body.push_back(pool[random() % std::size(pool)]);
    Lines fresh;
    for (auto n = random() % 4; n > 0; --n) fresh.push_back(pool[1 + random() % (std::size(pool) - 1)]);
    fresh = sorted_unique(fresh);
    const bool canonical = round % 2 == 0;
    if (canonical) {
      body = sorted_unique(body);
      std::erase_if(body, [](std::string_view line) { return line.ends_with('\r'); });
    }
    std::string text = header;
    for (const auto line : body) {
      text += '\n';
      text += line;
    }
    if (!canonical && random() % 4 == 0) text += '\n';

    Lines all;
    const std::string_view view = text;
    orvin_store::split_lines(view, all);
    all.erase(all.begin());
    const Lines kept = all;
    all.insert(all.end(), fresh.begin(), fresh.end());
    const Lines expected = sorted_unique(all);

    const std::size_t parts = 1 + random() % 5;
    const auto merged = orvin_store::merge_into_text(text, fresh, parts);
    if (canonical && !(body.size() == 1 && body[0].empty())) {
      ASSERT_TRUE(merged) << round << " " << testing::PrintToString(text);
    }
    // Cut into stretches or not, the pass declines the same texts.
    ASSERT_EQ(merged.has_value(), orvin_store::merge_into_text(text, fresh).has_value())
        << round << " " << parts;
    if (!merged) continue;
    ASSERT_EQ(joined(merged->runs), joined(expected)) << round << " " << testing::PrintToString(text);
    EXPECT_EQ(merged->unchanged, kept == expected && !text.ends_with('\n')) << round;
  }
}

// The pass finds line feeds 64 bytes at a time and compares lines by their
// first 16 bytes: each body puts its first line feed at a border of those
// blocks or keys (or just beside it), with lines that tie in their first 8
// or 16 bytes, lines that begin others, zero bytes, a CR before a line feed
// in the next block, a repeat, and fresh lines that tie with stored ones.
// Every text ends where readable memory ends. The pass must decline exactly
// the bodies that are not strictly ascending or hold a CR before a line
// feed, and otherwise give the sorted lines of both.
TEST(MergeIntoText, LinesAcrossBlockAndKeyBorders) {
  const std::string header(orvin_store::csv_header);
  const std::string tie16 = "1700000000;2023-";  // 16 bytes, as data lines begin
  const std::string tie8 = "17000000";
  const std::size_t lengths[] = {1,  2,  7,  8,  9,  15, 16, 17,  31,  32,  33, 62,
                                 63, 64, 65, 66, 79, 80, 81, 127, 128, 129, 130};
  for (const std::size_t length : lengths) {
    // A line of `length` bytes that begins with `head` and ends in `last`.
    const auto line = [&](const std::string& head, char last = '5') {
      std::string text = head.substr(0, length - 1);
      text.resize(length - 1, '5');
      return text + last;
    };
    const std::string ended_by_cr = line(tie16, '\r');
    const std::string with_zero = line(tie16) + std::string(1, '\0');
    const struct {
      std::vector<std::string> body;
      std::vector<std::string> fresh;
    } cases[] = {
        {{line(tie16), "9"}, {}},
        {{line(tie16), "9"}, {"8"}},
        {{line(tie16), line(tie16) + "0", "9"}, {}},  // a line, then one it begins
        {{line(tie16) + "0", line(tie16), "9"}, {}},  // the other way round
        {{line(tie16), line(tie16), "9"}, {}},        // a repeat
        {{line(tie16), with_zero}, {}},               // equal up to a zero byte past the first
        {{with_zero, line(tie16)}, {}},
        {{line(tie16, '1'), line(tie16, '2')}, {}},  // tie in the first 16 bytes or more
        {{line(tie16, '2'), line(tie16, '1')}, {}},
        {{line(tie8, '1'), line(tie8, '2')}, {}},  // tie in the first 8
        {{line(tie8, '2'), line(tie8, '1')}, {}},
        {{ended_by_cr, "9"}, {}},                                    // CR, then the line feed
        {{"0", ended_by_cr}, {}},                                    // a CR at the very end stays
        {{"0", line(tie16)}, {line(tie16)}},                         // a fresh line already stored
        {{line(tie16, '1'), line(tie16, '3')}, {line(tie16, '2')}},  // fresh, tying with both
        {{line(tie16, '1'), line(tie16, '3')}, {line(tie16, '1') + "0", line(tie16, '3') + "0"}},
        {{line(tie16, '1')}, {line(tie16, '1').substr(0, length - 1)}},  // fresh, a beginning of it
    };
    for (const auto& c : cases) {
      std::string text = header;
      for (const std::string& body_line : c.body) text += "\n" + body_line;
      bool declines = false;
      for (std::size_t i = 0; i + 1 < c.body.size(); ++i)
        declines = declines || !(c.body[i] < c.body[i + 1]) || c.body[i].ends_with('\r');
      const Lines fresh = sorted_unique(Lines(c.fresh.begin(), c.fresh.end()));
      Lines all(c.body.begin(), c.body.end());
      all.insert(all.end(), fresh.begin(), fresh.end());
      const Lines expected = sorted_unique(all);
      const TextAtEdge edge(text);
      for (const std::size_t parts : {1u, 2u, 3u, 8u}) {
        const auto merged = orvin_store::merge_into_text(edge.view(), fresh, parts);
        ASSERT_EQ(merged.has_value(), !declines) << testing::PrintToString(text) << parts;
        if (!merged) continue;
        EXPECT_EQ(joined(merged->runs), joined(expected)) << testing::PrintToString(text) << parts;
        EXPECT_EQ(merged->unchanged, expected.size() == c.body.size())
            << testing::PrintToString(text) << parts;
      }
    }
  }
}

}  // namespace
