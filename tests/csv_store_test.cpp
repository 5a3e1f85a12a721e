// The CSV store: line splitting, merging, reading, crash-safe rewriting,
// temporary file names and the lock.

#include "csv_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

using orvin_data::csv_header;
using Lines = std::vector<std::string_view>;

TEST(SplitLines, ReadingRules) {
  const struct {
    std::string_view text;
    Lines lines;
    // True if the lines, put back together with single line feeds, give the text again. "a\nb"
    // does; "a\nb\n" loses its final line feed and "a\r\nb" its CR, so both are false.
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
    // The list starts with an entry of its own, so the comparison also shows that split_lines adds
    // to the list it is given and does not clear it.
    Lines lines{"kept"};
    EXPECT_EQ(orvin_data::split_lines(c.text, lines), c.joined) << testing::PrintToString(c.text);
    Lines expected{"kept"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected) << testing::PrintToString(c.text);
  }
}

// One CR behind the header is accepted, as a file with CR LF line ends leaves it there. A second
// CR, or any other character after the header, makes it an ordinary line.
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
  for (const auto& c : cases) EXPECT_EQ(orvin_data::is_header_line(c.line), c.header) << c.line;
}

// The plain result that the sort and merge tests compare with. Views compare by unsigned byte
// value, so "\xff" comes after "z" even where char is signed. std::unique drops only equal
// neighbours, so the sort has to come first. The list is taken by value and the caller's keeps its
// order.
Lines sorted_unique(Lines all) {
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

// Lines that share their first 16 bytes, end inside them, or hold bytes
// above 0x7f and NULs: the sort must still be byte order.
TEST(SortUnique, AgreesWithSortAndUnique) {
  // The fixed seed gives the same rounds on every run, so the round number printed with a failure
  // is enough to find the case again.
  std::mt19937 random(777);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> pool;
    for (auto n = random() % 40; n > 0; --n) {
      // Lengths run from 0 to 23, so lines end before, at and after the sixteenth byte.
      std::string line(static_cast<std::size_t>(random() % 24), 'x');
      for (char& c : line) c = static_cast<char>("0017;\x80\xff"[random() % 7]);
      pool.push_back(std::move(line));
    }
    // These are views into the strings of pool, so pool must be complete by now: growing it could
    // move the strings and leave the views dangling.
    Lines lines(pool.begin(), pool.end());
    // Adds repeats, half as many as the pool has lines. An empty pool gives no turns at all, so
    // the remainder by pool.size() is never taken with zero.
    for (std::size_t i = 0; i < pool.size() / 2; ++i) lines.push_back(pool[random() % pool.size()]);
    // Worked out first, because sort_unique changes the list in place.
    const Lines expected = sorted_unique(lines);
    orvin_data::sort_unique(lines);
    ASSERT_EQ(lines, expected) << round;
  }
}

TEST(MergeLines, TableOfCases) {
  const struct {
    Lines lines;
    Lines fresh;
    Lines merged;
    // True only if the old lines were strictly ascending and the fresh ones brought nothing new.
    // {"a", "a"} with a fresh "a" ends as {"a"}: nothing came in, but the repeat went, so it is
    // false.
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
    // The merged list replaces the first argument, and the table is const, so each case works on
    // copies.
    Lines lines = c.lines;
    Lines fresh = c.fresh;
    EXPECT_EQ(orvin_data::merge_lines(lines, fresh), c.unchanged) << testing::PrintToString(c.lines);
    EXPECT_EQ(lines, c.merged) << testing::PrintToString(c.lines);
  }
}

TEST(MergeLines, SortedAndUnsortedPathsAgreeWithSortAndUnique) {
  std::mt19937 random(12345);
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) {
    // Up to three characters out of four allow only 1 + 4 + 16 + 64 = 85 different lines. Forty
    // draws are therefore likely to hold repeats, empty lines and lines that are the start of
    // others.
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
    // Kept because merge_lines overwrites lines, and the expected return value depends on what was
    // there before.
    const Lines before = lines;
    const bool unchanged = orvin_data::merge_lines(lines, fresh);
    ASSERT_EQ(lines, expected) << round;
    EXPECT_EQ(unchanged, lines == before && orvin_data::is_strictly_ascending(before)) << round;
  }
}

// Puts the runs of a merge together as the text they stand for. A run may hold several lines, and
// the line feed goes between runs only, so {"", "1;a"} gives "\n1;a". No runs and one empty run
// both give an empty text.
std::string joined(const Lines& runs) {
  std::string text;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) text += '\n';
    text += runs[i];
  }
  return text;
}

TEST(MergeIntoText, TableOfCases) {
  const std::string header(orvin_data::csv_header);
  const struct {
    std::string text;
    Lines fresh;  // sorted, no repeats
    // No value means that merge_into_text declines the text. That differs from an empty string,
    // which is a merge that was done and left no lines.
    std::optional<std::string> body;
    // An empty text is accepted as a store without lines, but it does not count as unchanged even
    // when nothing fresh is added. A text that is the header alone does.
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
    // The number of stretches must not show in the result. With 1 the body stays whole; 8 is more
    // than the five lines of the longest body here, so there are fewer lines than stretches.
    for (const std::size_t parts : {1u, 2u, 3u, 8u}) {
      const auto merged = orvin_data::merge_into_text(c.text, c.fresh, parts);
      ASSERT_EQ(merged.has_value(), c.body.has_value()) << testing::PrintToString(c.text) << parts;
      // A declined text has no runs to look at; that it should be declined was checked just above.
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
  const std::string header(orvin_data::csv_header);
  // A small pool makes equal lines and lines in the wrong order frequent. "2;a\r" becomes a CR LF
  // line end when another line follows it, but keeps its CR as the last line of the text.
  const std::string pool[] = {"", "1;a", "1;b", "10;a", "2;a", "2;a\r", "\xc3\xa9", "9"};
  for (int round = 0; round < 3000; ++round) {
    Lines body;
    for (auto n = random() % 12; n > 0; --n) body.push_back(pool[random() % std::size(pool)]);
    Lines fresh;
    // The index starts at 1, which leaves out the empty line, so fresh never holds one. Sorting
    // and dropping repeats afterwards meets what merge_into_text expects of its fresh lines.
    for (auto n = random() % 4; n > 0; --n) fresh.push_back(pool[1 + random() % (std::size(pool) - 1)]);
    fresh = sorted_unique(fresh);
    const bool canonical = round % 2 == 0;
    if (canonical) {
      body = sorted_unique(body);
      // With a line feed after it, "2;a\r" would read as a CR LF line end, which the fast merge
      // declines. Erasing keeps the order of the rest, so no second sort is needed.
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
    orvin_data::split_lines(view, all);
    // The header is the first line of the text and takes no part in the sorting. What remains is
    // the old content, kept apart from the fresh lines so that the two can be compared later.
    all.erase(all.begin());
    const Lines kept = all;
    all.insert(all.end(), fresh.begin(), fresh.end());
    const Lines expected = sorted_unique(all);

    const std::size_t parts = 1 + random() % 5;
    const auto merged = orvin_data::merge_into_text(text, fresh, parts);
    // A body of one empty line is the exception: its text is the header and a line feed, the same
    // bytes as a header with a final line feed, and that form is declined.
    if (canonical && !(body.size() == 1 && body[0].empty())) {
      ASSERT_TRUE(merged) << round << " " << testing::PrintToString(text);
    }
    // Cut into stretches or not, the pass declines the same texts.
    ASSERT_EQ(merged.has_value(), orvin_data::merge_into_text(text, fresh).has_value())
        << round << " " << parts;
    if (!merged) continue;
    ASSERT_EQ(joined(merged->runs), joined(expected)) << round << " " << testing::PrintToString(text);
    // split_lines makes no line of a final line feed, so equal lists alone would not prove that
    // the text can stay as it is. The end of the text is therefore checked as well.
    EXPECT_EQ(merged->unchanged, kept == expected && !text.ends_with('\n')) << round;
  }
}

class CsvFiles : public testing::Test {
 protected:
  orvin_test::TempDir dir_;
  // Gives a string because the store's functions take C strings. In a call such as
  // path("a.csv").c_str() the temporary lives until the call is over; a pointer kept longer would
  // dangle.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
};

TEST_F(CsvFiles, ReadFailuresAreBareIoTexts) {
  std::filesystem::create_directory(dir_ / "folder");
  // In UTF-8 the byte 0xe9 opens a character of three bytes, and here the file ends before the
  // other two.
  orvin_test::write_file(dir_ / "latin1.csv", "caf\xe9");
  const struct {
    std::string name;
    std::string failure;
  } cases[] = {
      {"missing.csv", "No such file or directory (os error 2)"},
      {"folder", "Is a directory (os error 21)"},
      {"latin1.csv", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto file = orvin_data::read_csv_file(path(c.name).c_str());
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error(), c.failure);
  }
}

TEST_F(CsvFiles, ReadsWholeTextAndPermissions) {
  // The CR, the two-byte character and the final line feed must all come back: reading does no
  // splitting and no trimming.
  const std::string text = std::string(csv_header) + "\r\n1;\xc3\xa9\n";
  orvin_test::write_file(dir_ / "a.csv", text);
  ::chmod(path("a.csv").c_str(), 0640);
  const auto file = orvin_data::read_csv_file(path("a.csv").c_str());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->text, text);
  // Only the permission bits are given, without the file type that st_mode also carries.
  EXPECT_EQ(file->permissions, 0640u);
}

TEST_F(CsvFiles, LargeFileIsCheckedWholeForUtf8) {
  // Large enough to be checked in stretches side by side; a bad byte in the
  // last line, or a character cut by a line feed, is found wherever it is.
  std::string text(csv_header);
  // The target is 20 MiB. Each line holds a character of two bytes and one of three, so a stretch
  // cut at an arbitrary byte could easily split one of them.
  for (int i = 0; text.size() < (std::size_t{20} << 20); ++i) {
    text += '\n';
    text += std::to_string(i);
    text += ";\xc3\xa9\xe2\x82\xac";
  }
  // In cut.csv a line feed stands between the first and second byte of E2 82 AC. No UTF-8
  // character contains a line feed, so the text is bad on both sides of it: an unfinished
  // character before, stray continuation bytes after.
  const struct {
    std::string name;
    std::string text;
    bool valid;
  } cases[] = {
      {"valid.csv", text, true},
      {"bad_end.csv", text + "\n9;\xff", false},
      {"cut.csv", text.substr(0, text.size() / 2) + "\xe2\n\x82\xac" + text.substr(text.size() / 2), false},
  };
  for (const auto& c : cases) {
    orvin_test::write_file(dir_ / c.name, c.text);
    const auto file = orvin_data::read_csv_file(path(c.name).c_str());
    EXPECT_EQ(file.has_value(), c.valid) << c.name;
    if (file) {
      EXPECT_EQ(file->text, c.text);
    }
  }
}

TEST_F(CsvFiles, WriteReplacesContentKeepingPermissions) {
  orvin_test::write_file(dir_ / "a.csv", "old");
  // Every line is written with a line feed before it and none follows the last, so the empty first
  // line shows as two line feeds in a row after the header.
  const Lines lines{"", "1;a", "2;b"};
  ASSERT_TRUE(orvin_data::write_csv_file(path("a.csv").c_str(), lines, 0604));
  EXPECT_EQ(orvin_test::read_file(dir_ / "a.csv"), std::string(csv_header) + "\n\n1;a\n2;b");
  struct stat status;
  ASSERT_EQ(::stat(path("a.csv").c_str(), &status), 0);
  // The mask drops the file type and keeps the permission bits together with the set-id and sticky
  // bits, so one of those set by mistake would show too.
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(CsvFiles, WriteOfManyAndLongLinesIsWhole) {
  std::vector<std::string> owned;
  for (int i = 0; i < 30000; ++i) owned.push_back(std::to_string(i) + std::string(40, 'x'));
  owned.push_back(std::string(3u << 20, 'y'));  // longer than one write chunk
  const Lines lines(owned.begin(), owned.end());
  ASSERT_TRUE(orvin_data::write_csv_file(path("a.csv").c_str(), lines, 0644));
  std::string expected(csv_header);
  for (const auto& line : owned) expected += "\n" + line;
  EXPECT_EQ(orvin_test::read_file(dir_ / "a.csv"), expected);
}

TEST_F(CsvFiles, WriteThroughSymbolicLinkKeepsTheLink) {
  orvin_test::write_file(dir_ / "real/a.csv", "old");
  std::filesystem::create_directory(dir_ / "store");
  // A relative target is resolved from the folder of the link, so this leads from store/ to
  // real/a.csv whatever the working directory is.
  std::filesystem::create_symlink("../real/a.csv", dir_ / "store/a.csv");
  ASSERT_TRUE(orvin_data::write_csv_file(path("store/a.csv").c_str(), Lines{"1;a"}, 0644));
  // Renaming a new file onto the link would replace the link itself and leave real/a.csv with its
  // old text. The two counts then show that no temporary file stays in either folder.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "store/a.csv"));
  EXPECT_EQ(orvin_test::read_file(dir_ / "real/a.csv"), std::string(csv_header) + "\n1;a");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "store"), {}), 1);
}

TEST_F(CsvFiles, FailedWriteLeavesOldFileAndNoTemporary) {
  const auto failure = orvin_data::write_csv_file(path("no-folder/a.csv").c_str(), Lines{"1"}, 0644);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), "No such file or directory (os error 2)");

  // The file itself stays writable and only its folder loses write permission. That the write is
  // refused shows that it needs to create a file in the folder and does not overwrite the old one
  // in place.
  orvin_test::write_file(dir_ / "ro/a.csv", "old");
  ::chmod(path("ro").c_str(), 0555);
  std::expected<void, std::string> denied;
  {
    // Root is not held back by permission bits, so the write would succeed in a test run as root.
    // The block ends this state before the folder is made writable again.
    const orvin_test::WithoutRootAccess unprivileged(dir_.path());
    denied = orvin_data::write_csv_file(path("ro/a.csv").c_str(), Lines{"1"}, 0644);
  }
  ::chmod(path("ro").c_str(), 0755);
  // Checked only after the folder has its permissions back: a failed ASSERT leaves the test at
  // once, and the files in a folder without write permission could not be removed.
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  EXPECT_EQ(orvin_test::read_file(dir_ / "ro/a.csv"), "old");
}

// The shape is a dot, the name of a store file, a dot, six letters or digits and ".tmp". The match
// is strict because remove_stale_temps deletes by such names, and another program's file must not
// fit.
TEST(TempNames, OnlyThisProgramsPattern) {
  const std::string_view csv_names[] = {"orvin01_data_T.csv", "orvin02_data_P.csv"};
  const struct {
    std::string_view name;
    bool temp;
  } cases[] = {
      {".orvin01_data_T.csv.aZ09xy.tmp", true},
      {".orvin02_data_P.csv.ABCDEF.tmp", true},
      {".orvin01_data_P.csv.ABCDEF.tmp", false},  // not a store file's name
      {".orvin01_data_T.csv.aZ09x.tmp", false},
      {".orvin01_data_T.csv.aZ09xyz.tmp", false},
      {".orvin01_data_T.csv.aZ-9xy.tmp", false},
      {"orvin01_data_T.csv.aZ09xy.tmp", false},
      {".orvin01_data_T.csv.aZ09xy.tm", false},
      {".orvin01_data_T.csv_aZ09xy.tmp", false},
      {"orvin01_data_T.csv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(orvin_data::is_temp_name(c.name, csv_names), c.temp) << c.name;
}

TEST_F(CsvFiles, WriteMakesAndRemovesTemporaryOfTheRecognisedName) {
  // The name of the temporary file is recognised by remove_stale_temps: a
  // write whose rename fails (the target is a non-empty folder) shows the
  // temporary file is gone afterwards, and a left one of that shape goes.
  const std::string_view csv_names[] = {"a.csv"};
  orvin_test::write_file(dir_ / "a.csv/inside", "x");
  const auto failure = orvin_data::write_csv_file(path("a.csv").c_str(), Lines{"1"}, 0644);
  ASSERT_FALSE(failure);
  // The error comes from the rename, as a file cannot replace a folder. By then the temporary file
  // exists, so the one entry counted next, a.csv itself, proves that it was removed.
  EXPECT_EQ(failure.error(), "Is a directory (os error 21)");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);

  orvin_test::write_file(dir_ / ".a.csv.Ab12Cd.tmp", "stale");
  orvin_test::write_file(dir_ / ".a.csv.Ab12C.tmp", "other");
  orvin_test::write_file(dir_ / "b.tmp", "other");
  const int folder = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  orvin_data::remove_stale_temps(folder, csv_names);
  ::close(folder);
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".a.csv.Ab12Cd.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".a.csv.Ab12C.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b.tmp"));
}

TEST_F(CsvFiles, LockIsExclusiveAndOptional) {
  {
    const orvin_data::StoreLock lock(dir_.path().c_str());
    ASSERT_GE(lock.fd(), 0);
    // flock belongs to the open file, not to the process, so a second open of the folder competes
    // with the lock even within this one process. LOCK_NB turns the wait into an error; without it
    // the test would hang.
    const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
  }
  const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Succeeds because the lock ended with its block.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  // A folder that cannot be opened is no failure here: the object exists, holds no lock and shows
  // it by the descriptor -1.
  const orvin_data::StoreLock missing(path("missing").c_str());
  EXPECT_EQ(missing.fd(), -1);
}

}  // namespace
