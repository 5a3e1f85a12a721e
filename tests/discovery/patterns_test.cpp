// The file-name patterns, compiled once and searched together.

#include "discovery/patterns.hpp"

#include <gtest/gtest.h>

#include "conversion/channels.hpp"

namespace {

std::vector<std::size_t> match(const orvin_data::PatternSet& set, std::string_view name) {
  std::vector<std::size_t> rows{99};
  set.match(name, rows);
  return rows;
}

TEST(PatternSet, SearchesEveryPatternAnywhereInTheName) {
  std::vector<std::string_view> patterns;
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
  for (const auto& c : cases) EXPECT_EQ(match(set, c.name), c.rows) << c.name;
}

TEST(PatternSet, PatternThatDoesNotCompileKeepsItsFailure) {
  const std::vector<std::string_view> patterns{"ok", "(unclosed", "also"};
  testing::internal::CaptureStderr();
  const orvin_data::PatternSet set(patterns);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the engine logs nothing
  EXPECT_FALSE(set.error(0));
  ASSERT_TRUE(set.error(1));
  EXPECT_EQ(*set.error(1), "Error create regex template ((unclosed): missing ): (unclosed");
  EXPECT_EQ(match(set, "ok (unclosed also"), (std::vector<std::size_t>{0, 2}));
}

TEST(PatternSet, SearchingEachPatternOnItsOwnGivesTheSameMatches) {
  // A joint automaton too small to be built leaves the single patterns to
  // the search; an unusable pattern among them changes nothing either.
  std::vector<std::string_view> patterns;
  for (const auto& row : orvin_data::patterns_fnames_csv_data) patterns.push_back(row.pattern);
  patterns.push_back("(unclosed");
  patterns.push_back("[ab]*a[ab]{12}c");
  const orvin_data::PatternSet together(patterns);
  const orvin_data::PatternSet apart(patterns, 1 << 12);
  ASSERT_TRUE(together.searched_together());
  ASSERT_FALSE(apart.searched_together());
  ASSERT_TRUE(apart.error(6));
  EXPECT_EQ(*apart.error(6), *together.error(6));
  const std::string_view names[] = {
      "1700000000.005.xxxdata01.orvin01",
      "1700000000.005.xxxdata06.orvin02",
      "data01.orvin02data02.orvin01",
      "data02\xc3\xa9orvin01",
      "abbbbbbbbbbbbc data06.orvin01",
      "bbbbbbbbbbbbbbbbbc",
      "(unclosed",
      "",
  };
  for (const std::string_view name : names) {
    const auto rows = match(apart, name);
    EXPECT_EQ(rows, match(together, name)) << name;
  }
  EXPECT_EQ(match(apart, "abbbbbbbbbbbbc data06.orvin01"), (std::vector<std::size_t>{2, 7}));
}

}  // namespace
