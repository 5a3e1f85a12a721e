// The channel table and the file-name patterns.

#include <gtest/gtest.h>

#include "conversion/channels.hpp"
#include "discovery/patterns.hpp"

namespace {

TEST(ChannelTable, RowsInOrder) {
  ASSERT_EQ(orvin_data::patterns_fnames_csv_data.size(), 6u);
  const std::string_view titles[] = {"ORVIN01 temperature", "ORVIN01 power", "ORVIN01 temperature setpoint",
                                     "ORVIN02 temperature", "ORVIN02 power", "ORVIN02 temperature setpoint"};
  const std::string_view suffixes[] = {"T", "P", "TSET"};
  const std::string_view types[] = {"01", "02", "06"};
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& row = orvin_data::patterns_fnames_csv_data[i];
    const std::string unit = i < 3 ? "orvin01" : "orvin02";
    EXPECT_EQ(row.pattern, ".*data" + std::string(types[i % 3]) + "." + unit);
    EXPECT_EQ(row.csv_path, "../data/orvin/" + unit + "_data_" + std::string(suffixes[i % 3]) + ".csv");
    EXPECT_EQ(orvin_data::patterns_disp(i), titles[i]);
  }
}

// The list starts with 99, a row no pattern set here has, so the comparisons hold only if match()
// replaces what the caller's list held instead of adding to it.
std::vector<std::size_t> match(const orvin_data::PatternSet& set, std::string_view name) {
  std::vector<std::size_t> rows{99};
  set.match(name, rows);
  return rows;
}

TEST(PatternSet, SearchesEveryPatternAnywhereInTheName) {
  std::vector<std::string_view> patterns;
  // Patterns go in by table order, so the row numbers match() gives are indexes into the channel
  // table.
  for (const auto& row : orvin_data::patterns_fnames_csv_data) patterns.push_back(row.pattern);
  const orvin_data::PatternSet set(patterns);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(set.error(i));
  const struct {
    std::string_view name;
    std::vector<std::size_t> rows;
  } cases[] = {
      {"1700000000.005.xxxdata01.orvin01", {0}},
      {"1700000000.005.xxxdata06.orvin02", {5}},
      {"data02_orvin01", {1}},         // the '.' stands for any character
      {"data02\xc3\xa9orvin01", {1}},  // ... one character, not one byte
      {"data02\xc3\xa9\xc3\xa9orvin01", {}},
      {"xdata01.orvin01.bak", {0}},  // more text after the pattern
      {"Data01.orvin01", {}},        // case-sensitive
      {"data01.orvin02data02.orvin01", {1, 3}},
      {"data03.orvin01", {}},
      {"", {}},
  };
  // Rows come back in ascending order, not by place in the name: "data01.orvin02data02.orvin01"
  // holds row 3's text first, yet gives {1, 3}.
  for (const auto& c : cases) EXPECT_EQ(match(set, c.name), c.rows) << c.name;
}

TEST(PatternSet, PatternThatDoesNotCompileKeepsItsFailure) {
  const std::vector<std::string_view> patterns{"ok", "(unclosed", "also"};
  // The capture starts before the constructor because the patterns are compiled there.
  testing::internal::CaptureStderr();
  const orvin_data::PatternSet set(patterns);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the engine logs nothing
  EXPECT_FALSE(set.error(0));
  // The next line dereferences this error, so the test must stop here if there is none.
  ASSERT_TRUE(set.error(1));
  // The doubled parenthesis is the message's own followed by the pattern's first character.
  EXPECT_EQ(*set.error(1), "Error create regex template ((unclosed): missing ): (unclosed");
  // A failed pattern keeps its place but never matches, even where its text stands in the name.
  // "also" therefore stays row 2 rather than moving up to 1.
  EXPECT_EQ(match(set, "ok (unclosed also"), (std::vector<std::size_t>{0, 2}));
}

}  // namespace
