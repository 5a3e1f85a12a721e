// The file side of the store: reading and the crash-safe rewrite. The
// temporaries' names are tested in temporaries_test.cpp, the lock in
// lock_test.cpp.

#include "store/csv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "store/lines.hpp"
#include "store/merge.hpp"
#include "support/process.hpp"

namespace {

using orvin_store::csv_header;
using Lines = std::vector<std::string_view>;

// Each test has a scratch folder of its own, which the counts of directory entries rely on.
class CsvFiles : public testing::Test {
 protected:
  orvin_test::ScratchDir dir_;
  // Returns a new string, so path(...).c_str() is good only within the call it is passed to; a
  // pointer kept longer would dangle.
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
};

TEST_F(CsvFiles, ReadFailuresAreBareIoTexts) {
  std::filesystem::create_directory(dir_ / "folder");
  // In UTF-8 the byte E9 opens a three-byte character, and here the file ends right after it.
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
    const auto file = orvin_store::read_csv_file(path(c.name).c_str());
    ASSERT_FALSE(file) << c.name;
    // The whole text is compared, so a path or other prefix added to it would fail.
    EXPECT_EQ(file.error(), c.failure);
  }
}

TEST_F(CsvFiles, ReadsWholeTextAndPermissions) {
  // CR LF, a two-byte character and a final line feed: reading must hand all of them on unchanged,
  // since the merge tells the forms of a file apart by them.
  const std::string text = std::string(csv_header) + "\r\n1;\xc3\xa9\n";
  orvin_test::write_file(dir_ / "a.csv", text);
  ::chmod(path("a.csv").c_str(), 0640);
  const auto file = orvin_store::read_csv_file(path("a.csv").c_str());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->text, text);
  // Only the permission bits are expected; with the file type left in, the value would not be
  // 0640.
  EXPECT_EQ(file->attributes.mode, 0640u);
}

TEST_F(CsvFiles, LargeFileIsCheckedWholeForUtf8) {
  // Large enough to be checked in stretches side by side; a bad byte in the
  // last line, or a character cut by a line feed, is found wherever it is.
  std::string text(csv_header);
  // Every line ends in a two-byte and a three-byte character, so the 20 MiB are not plain ASCII
  // anywhere for long.
  for (int i = 0; text.size() < (std::size_t{20} << 20); ++i) {
    text += '\n';
    text += std::to_string(i);
    text += ";\xc3\xa9\xe2\x82\xac";
  }
  // In cut.csv a line feed splits the bytes E2 82 AC. The line before it ends in an unfinished
  // character and the next begins with continuation bytes, so neither is valid by itself.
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
    const auto file = orvin_store::read_csv_file(path(c.name).c_str());
    EXPECT_EQ(file.has_value(), c.valid) << c.name;
    if (file) {
      EXPECT_EQ(file->text, c.text);
    }
  }
}

TEST_F(CsvFiles, WriteReplacesContentKeepingPermissions) {
  orvin_test::write_file(dir_ / "a.csv", "old");
  // The empty line is written as a line too: it accounts for the two line feeds in a row after the
  // header.
  const Lines lines{"", "1;a", "2;b"};
  // The mode comes from the argument, not from the file that is replaced.
  ASSERT_TRUE(orvin_store::write_csv_file(path("a.csv").c_str(), lines, 0604));
  EXPECT_EQ(orvin_test::read_file(dir_ / "a.csv"), std::string(csv_header) + "\n\n1;a\n2;b");
  struct stat status;
  ASSERT_EQ(::stat(path("a.csv").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(CsvFiles, WriteOfManyAndLongLinesIsWhole) {
  std::vector<std::string> owned;
  // The numbers are not in text order ("10" sorts before "2"). The expected text keeps the order
  // given, so write_csv_file must write lines as they come and leave sorting to its callers.
  for (int i = 0; i < 30000; ++i) owned.push_back(std::to_string(i) + std::string(40, 'x'));
  owned.push_back(std::string(3u << 20, 'y'));  // longer than one write chunk
  // The views are taken once `owned` is complete, because growing the vector may move its strings.
  const Lines lines(owned.begin(), owned.end());
  ASSERT_TRUE(orvin_store::write_csv_file(path("a.csv").c_str(), lines, 0644));
  std::string expected(csv_header);
  for (const auto& line : owned) expected += "\n" + line;
  EXPECT_EQ(orvin_test::read_file(dir_ / "a.csv"), expected);
}

TEST_F(CsvFiles, WriteThroughSymbolicLinkKeepsTheLink) {
  orvin_test::write_file(dir_ / "real/a.csv", "old");
  std::filesystem::create_directory(dir_ / "store");
  // A relative target is resolved from the folder of the link, so this one leads from store/ to
  // real/a.csv.
  std::filesystem::create_symlink("../real/a.csv", dir_ / "store/a.csv");
  ASSERT_TRUE(orvin_store::write_csv_file(path("store/a.csv").c_str(), Lines{"1;a"}, 0644));
  // A rename onto the link's own name would put a regular file in its place and leave real/a.csv
  // old.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "store/a.csv"));
  EXPECT_EQ(orvin_test::read_file(dir_ / "real/a.csv"), std::string(csv_header) + "\n1;a");
  // The temporary must be gone from both folders, whichever of them it was made in.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "store"), {}), 1);
}

TEST_F(CsvFiles, FailedWriteLeavesOldFileAndNoTemporary) {
  const auto failure = orvin_store::write_csv_file(path("no-folder/a.csv").c_str(), Lines{"1"}, 0644);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error(), "No such file or directory (os error 2)");

  // The skip comes after the check of the missing folder, so that half runs everywhere.
  if (!orvin_test::permissions_apply()) GTEST_SKIP() << orvin_test::permissions_do_not_apply;
  orvin_test::write_file(dir_ / "ro/a.csv", "old");
  ::chmod(path("ro").c_str(), 0555);
  // Declared outside the block so that it outlives the guard. It starts out as a success, so the
  // assertion below fails unless the write really reported an error.
  std::expected<void, std::string> denied;
  {
    // Mode 0555 keeps new names out of the folder, but root would pass that check. The guard holds
    // for this block only; the mode is put back after it.
    const orvin_test::WithoutRootAccess unprivileged(dir_.path());
    denied = orvin_store::write_csv_file(path("ro/a.csv").c_str(), Lines{"1"}, 0644);
  }
  ::chmod(path("ro").c_str(), 0755);
  // Asserted only after the folder is writable again: a failing ASSERT returns at once and would
  // otherwise leave it at 0555.
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  EXPECT_EQ(orvin_test::read_file(dir_ / "ro/a.csv"), "old");
}

TEST_F(CsvFiles, FileCutWhileMappedDoesNotKillAndIsMergedAgain) {
  std::string text(csv_header);
  for (int i = 0; text.size() < (std::size_t{1} << 20); ++i)
    text += "\n1" + std::to_string(100000 + i) + ";x";
  orvin_test::write_file(dir_ / "a.csv", text);
  auto file = orvin_store::read_csv_file(path("a.csv").c_str());
  ASSERT_TRUE(file) << file.error();
  // This shortens the very file that is mapped. Replacing it by a rename would leave the mapped
  // pages intact and test nothing.
  ASSERT_EQ(::truncate(path("a.csv").c_str(), 0), 0);
  // Every page of the mapping is gone; reading them must not raise SIGBUS.
  std::size_t sum = 0;
  // Touches every byte of the mapping. The values are added unsigned, so a sum of 0 means that
  // each byte read as zero.
  for (const char c : file->text) sum += static_cast<unsigned char>(c);
  EXPECT_TRUE(file->damaged());
  EXPECT_EQ(sum, 0U);

  // The damaged text is never written: the replace reports the change, and
  // the file read again is merged and written.
  std::vector<std::string_view> fresh{"2;new"};
  orvin_store::SyncedFolders synced;
  auto body = orvin_store::merge_row(file->text, fresh);
  // The merge ran on zeros, so `body` is worthless here; the replace has to notice and report
  // `changed` as an outcome, not as an error.
  const auto first = orvin_store::replace_if_unchanged(path("a.csv").c_str(), *file, body, synced);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, orvin_store::ReplaceOutcome::changed);
  // The file stays as the truncation left it: neither the zeros nor the new line got in.
  EXPECT_EQ(orvin_test::read_file(dir_ / "a.csv"), "");
  // The runs may point into the old file->text, which goes when `file` is assigned anew, so they
  // are dropped first.
  body = {};
  file = orvin_store::read_csv_file(path("a.csv").c_str());
  ASSERT_TRUE(file) << file.error();
  EXPECT_FALSE(file->damaged());
  body = orvin_store::merge_row(file->text, fresh);
  const auto second = orvin_store::replace_if_unchanged(path("a.csv").c_str(), *file, body, synced);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, orvin_store::ReplaceOutcome::written);
  // The second read found an empty file, so the header and the new line are all there is.
  EXPECT_EQ(orvin_test::read_file(dir_ / "a.csv"), std::string(csv_header) + "\n2;new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(CsvFiles, FilesMappedAfterADamagedMappingStartUndamaged) {
  // Every guard slot is damaged once; the files mapped afterwards in the
  // same process, whichever slot they take, read as themselves.
  std::string text(csv_header);
  for (int i = 0; text.size() < (std::size_t{256} << 10); ++i) text += "\n1" + std::to_string(100000 + i);
  constexpr int files = 4;
  {
    // Keeps all the cut mappings alive until the block ends, so no file can take over the slot of
    // one before it. Closing the block then frees them all for the files below.
    std::vector<orvin_store::CsvFile> cut;
    for (int i = 0; i < files; ++i) {
      const std::string name = "cut" + std::to_string(i) + ".csv";
      orvin_test::write_file(dir_ / name, text);
      auto file = orvin_store::read_csv_file(path(name).c_str());
      ASSERT_TRUE(file) << file.error();
      cut.push_back(std::move(*file));
      ASSERT_EQ(::truncate(path(name).c_str(), 0), 0);
      std::size_t sum = 0;
      // Read through the moved object on purpose: the text and the damage mark must both survive
      // the move into the vector.
      for (const char c : cut.back().text) sum += static_cast<unsigned char>(c);
      EXPECT_EQ(sum, 0U);
      EXPECT_TRUE(cut.back().damaged());
    }
  }
  // Held on to as well, so that the later files can't all use the same slot.
  std::vector<orvin_store::CsvFile> later;
  for (int i = 0; i < files; ++i) {
    const std::string name = "later" + std::to_string(i) + ".csv";
    orvin_test::write_file(dir_ / name, text);
    auto file = orvin_store::read_csv_file(path(name).c_str());
    ASSERT_TRUE(file) << file.error();
    // These files are never cut, so a mark here could only be left over from an earlier mapping.
    EXPECT_FALSE(file->damaged()) << name;
    EXPECT_EQ(file->text, text) << name;
    later.push_back(std::move(*file));
  }
}

TEST_F(CsvFiles, NotRegularFilesAreRefusedBeforeTheyAreOpened) {
  // Opening a FIFO for reading waits for a writer, and there is none, so a plain open before the
  // type check would hang the test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  // The link is followed: what counts is the device it leads to.
  std::filesystem::create_symlink("/dev/null", dir_ / "null");
  for (const char* name : {"fifo", "null"}) {
    const auto file = orvin_store::read_csv_file(path(name).c_str());
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error(), "not a regular file");
  }
}

}  // namespace
