// The file-name patterns, compiled once and searched together.

#include "discovery/patterns.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "conversion/channels.hpp"

namespace {

// Passed as plain_search to hold a set back from the plain search, so that the tests can set the
// engine's matches beside the plain ones for the same patterns.
constexpr auto never = orvin_data::PatternSetOptions::PlainSearch::never;

// The vector starts with a stale 99, an index no set here reaches, so a comparison with a
// written-out list also shows that the search replaces the old contents. If it appended, even a
// name that matches nothing would give {99} instead of {}.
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
    // Pattern indexes in ascending order, not in the order the texts appear: in
    // "data01.orvin02data02.orvin01" the text of row 3 comes before that of row 1, yet {1, 3} is
    // expected.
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
  // Capturing has to begin before the set is constructed, because the patterns are compiled there
  // and a logged complaint would be written at that moment.
  testing::internal::CaptureStderr();
  const orvin_data::PatternSet set(patterns);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the engine logs nothing
  EXPECT_FALSE(set.error(0));
  // Fatal, because the next line dereferences the error.
  ASSERT_TRUE(set.error(1));
  EXPECT_EQ(*set.error(1), "Error create regex template ((unclosed): missing ): (unclosed");
  // The name holds the text of all three patterns. The failed one is left out even so, and "also"
  // keeps its index 2 rather than moving up to 1.
  EXPECT_EQ(match(set, "ok (unclosed also"), (std::vector<std::size_t>{0, 2}));
}

TEST(PatternSet, SearchingEachPatternOnItsOwnGivesTheSameMatches) {
  // A joint automaton too small to be built leaves the single patterns to
  // the search; an unusable pattern among them changes nothing either.
  std::vector<std::string_view> patterns;
  for (const auto& row : orvin_data::patterns_fnames_csv_data) patterns.push_back(row.pattern);
  patterns.push_back("(unclosed");
  // Costly for an automaton: it has to remember which of the last thirteen characters were an 'a',
  // which can take up to 2^13 states. It gets index 7, after six rows and the unclosed pattern at
  // 6.
  patterns.push_back("[ab]*a[ab]{12}c");
  const orvin_data::PatternSet together(patterns);
  const orvin_data::PatternSet apart(patterns, {.set_memory = 1 << 12});
  // Without these two checks both sets could take the same route, and the comparison below would
  // prove nothing.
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
  // Agreement alone would also hold if both sets were wrong in the same way, so one result is
  // written out: row 2 for data06.orvin01, and 7 for an 'a', twelve more letters and a 'c'.
  EXPECT_EQ(match(apart, "abbbbbbbbbbbbc data06.orvin01"), (std::vector<std::size_t>{2, 7}));
}

// As the table has it, a plain pattern is made of ASCII literals, escaped punctuation and single
// dots, with ".*" allowed only at either end: ".*.*a.*" is plain, "a.*b" is not.
TEST(PatternSet, PlainPatternsAreThoseOfLiteralsAndDotsOnly) {
  const struct {
    std::string_view pattern;
    bool plain;
  } cases[] = {
      {".*data01.orvin01", true},
      {"data01.orvin01", true},
      {"abc", true},
      {"", true},
      {".*", true},
      {".*.*a.*", true},
      {"a.c", true},
      {"\\.orvin", true},
      {"\\*\\-", true},
      {"a b,c/d", true},
      {"a.*b", false},
      {"a*", false},
      {".*?x", false},
      {".+x", false},
      {"x.?", false},
      {"^a", false},
      {"a$", false},
      {"[ab]", false},
      {"(a)", false},
      {"a|b", false},
      {"\\d", false},
      {"\\_", false},
      {"a{2}", false},
      {"\xc3\xa9", false},
      {"(?i)a", false},
      {"a\\", false},
  };
  for (const auto& c : cases) {
    // Each pattern gets a set of its own, since a single pattern that is not plain would change
    // the answer for the whole set.
    const std::vector<std::string_view> patterns{c.pattern};
    const orvin_data::PatternSet set(patterns);
    if (set.error(0)) {
      EXPECT_FALSE(c.plain) << c.pattern;  // one that fails is searched by nobody
      continue;
    }
    EXPECT_EQ(set.searched_plainly(), c.plain) << c.pattern;
  }
  // One pattern that is not plain sends every name to the engine.
  const std::vector<std::string_view> mixed{"abc", "a+"};
  EXPECT_FALSE(orvin_data::PatternSet(mixed).searched_plainly());
  std::vector<std::string_view> rows;
  for (const auto& row : orvin_data::patterns_fnames_csv_data) rows.push_back(row.pattern);
  EXPECT_TRUE(orvin_data::PatternSet(rows).searched_plainly());
  // Same rows as the line before, so the option alone makes the difference.
  EXPECT_FALSE(orvin_data::PatternSet(rows, {.plain_search = never}).searched_plainly());
}

// Every name of `names`, and every name made from one of them by changing,
// removing or doubling one byte, gets the same matches from the plain search
// as from the engine (the joint automaton, and each pattern on its own).
void expect_same_matches(std::span<const std::string_view> patterns,
                         std::span<const std::string_view> names) {
  const orvin_data::PatternSet plainly(patterns);
  const orvin_data::PatternSet together(patterns, {.plain_search = never});
  const orvin_data::PatternSet apart(patterns, {.set_memory = 1 << 12, .plain_search = never});
  // A fatal failure here leaves only this helper; the calling test carries on after it.
  ASSERT_TRUE(plainly.searched_plainly());
  ASSERT_FALSE(together.searched_plainly());
  ASSERT_FALSE(apart.searched_plainly());
  // The digits turn near misses into matches: the '3' of data03.orvin01 replaced by '1' gives row
  // 0. The rest covers regex signs, both ends of printable ASCII and the byte after it, control
  // characters, a lone lead byte (invalid UTF-8) and a whole two-byte character.
  constexpr std::string_view replacements[] = {".", "_",  "x",  "0",    "1",    "2",       "6",
                                               "d", "o",  "a",  "c",    "*",    "\\",      " ",
                                               "~", "\n", "\t", "\x7f", "\xc3", "\xc3\xa9"};
  std::size_t compared = 0;
  std::size_t matching = 0;
  const auto compare = [&](const std::string& name) {
    const auto rows = match(together, name);
    EXPECT_EQ(match(plainly, name), rows) << name;
    EXPECT_EQ(match(apart, name), rows) << name;
    ++compared;
    if (!rows.empty()) ++matching;
  };
  for (const std::string_view name : names) {
    compare(std::string(name));
    // Every byte gives 22 variants, one removed, one doubled and 20 replaced, so a name of 13
    // bytes is compared 1 + 13 * 22 = 287 times. An empty name is compared once.
    for (std::size_t at = 0; at < name.size(); ++at) {
      std::string removed(name);
      compare(removed.erase(at, 1));
      std::string doubled(name);
      compare(doubled.insert(at, 1, name[at]));
      for (const std::string_view by : replacements) {
        std::string changed(name);
        compare(changed.replace(at, 1, by));
      }
    }
  }
  // Guards against an empty success: at least one name must match something, and at least one must
  // match nothing.
  EXPECT_GT(matching, 0U);
  EXPECT_GT(compared, matching);
}

TEST(PatternSet, PlainSearchGivesTheEnginesMatchesForTheRowPatterns) {
  std::vector<std::string_view> patterns;
  for (const auto& row : orvin_data::patterns_fnames_csv_data) patterns.push_back(row.pattern);
  const std::string_view names[] = {
      "1700000000.005.xxxdata01.orvin01",
      "1700000000.005.xxxdata02.orvin01",
      "1700000000.005.xxxdata06.orvin01",
      "1700000000.005.xxxdata01.orvin02",
      "1700000000.005.xxxdata02.orvin02",
      "1700000000.005.xxxdata06.orvin02",
      "1700000000.005.xxxdata03.orvin01",
      "1700000000.005.xxxdata01.orvin03",
      "data01.orvin02data02.orvin01",
      "ddata01.orvin01",
      "data01.orvin0",
      "ata01.orvin01",
      "2023-11-14",
      "orvin01_data_T.csv",
      "",
  };
  expect_same_matches(patterns, names);
}

TEST(PatternSet, PlainSearchGivesTheEnginesMatchesForOtherPlainPatterns) {
  // Forms shorter than a word, of one word, and longer than two.
  const std::string_view patterns[] = {"a.c", "\\.b", ".*x.*",  "..",       "\\*",
                                       "aa",  "c.",   "abcabd", "ab.defgh", "abcabcab.abcabcabd.*"};
  // Several names hold false starts. In "aabcabcabd" the try for "abcabd" at offset 1 fails on its
  // last character, and the match begins at offset 4, inside the part already read.
  const std::string_view names[] = {"abc",
                                    "a.b",
                                    "x",
                                    "aabcabcabd",
                                    "abcabd",
                                    "*",
                                    "ca",
                                    "",
                                    "a\nc",
                                    "ab.defgh",
                                    "abxdefghab.defgh",
                                    "abcabcab.abcabcabd",
                                    "abcabcabcabcabcabcabd"};
  expect_same_matches(patterns, names);

  // Every name of up to four characters over a small alphabet.
  const orvin_data::PatternSet plainly(patterns);
  const orvin_data::PatternSet engine(patterns, {.plain_search = never});
  const std::string_view alphabet[] = {"a", "b", "c", "x", ".", "*", "\n", "\xc3\xa9"};
  std::vector<std::string> level{""};
  // Each round compares one length and builds the next from it: 1 + 8 + 64 + 512 + 4096 = 4681
  // names. The names of length five built in the last round are not searched.
  for (int length = 0; length <= 4; ++length) {
    std::vector<std::string> next;
    for (const std::string& name : level) {
      EXPECT_EQ(match(plainly, name), match(engine, name)) << name;
      for (const std::string_view c : alphabet) next.push_back(name + std::string(c));
    }
    level = std::move(next);
  }

  // The empty pattern, and ".*", match every name.
  const std::string_view everything[] = {"", ".*"};
  const orvin_data::PatternSet all(everything);
  ASSERT_TRUE(all.searched_plainly());
  // Both patterns can match an empty stretch of text, so "\n" matches whether or not a dot accepts
  // a newline.
  for (const std::string_view name : {"", "a", "\n", "\xc3\xa9", "data01.orvin01"})
    EXPECT_EQ(match(all, name), (std::vector<std::size_t>{0, 1})) << name;
}

TEST(PatternSet, SearchedFromSeveralThreadsAtOnceGivesEachTheSameMatches) {
  // Names the engine searches (not printable ASCII), matching different
  // rows, from several threads over one set: each search must give what it
  // gives alone, whatever the others do meanwhile.
  std::vector<std::string_view> patterns;
  for (const auto& row : orvin_data::patterns_fnames_csv_data) patterns.push_back(row.pattern);
  const orvin_data::PatternSet set(patterns);
  const std::vector<std::string> names{
      "\xc3\xa9 1700000000.005.xxxdata01.orvin01",
      "\xc3\xa9 data01.orvin02data02.orvin01data06.orvin02",
      "\xc3\xa9 nothing of the kind",
      "\xc3\xa9 data02.orvin02 data06.orvin01 data01.orvin01",
  };
  std::vector<std::vector<std::size_t>> alone;
  for (const std::string& name : names) alone.push_back(match(set, name));
  // Pins one expected result, so that the threads are not merely compared with a search that finds
  // nothing.
  ASSERT_EQ(alone[1], (std::vector<std::size_t>{1, 3, 5}));
  constexpr int threads = 6;
  // One counter per thread: each thread writes only its own element, so no lock is needed, and the
  // expectations run on the main thread after the joins.
  std::vector<int> wrong(threads, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    running.emplace_back([&, t] {
      std::vector<std::size_t> matched;
      for (int i = 0; i < 20'000; ++i) {
        // The offset by t spreads the threads over different names: at i = 0 they take names 0, 1,
        // 2, 3, 0, 1. The reused vector also has to lose the rows of the name before.
        const std::size_t which = static_cast<std::size_t>(i + t) % names.size();
        set.match(names[which], matched);
        if (matched != alone[which]) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  // All threads must have ended before the counters are read and before the set, names and results
  // they refer to are destroyed.
  for (std::thread& thread : running) thread.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

}  // namespace
