// Directory mode goes row by row: nothing another process can see happens
// for a row before its turn. FIFOs named like data files show it, since
// opening one for reading releases a writer blocked on it.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fifo.hpp"
#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

using orvin_test::FifoWriter;
using orvin_test::RunResult;
using orvin_test::saved_line;

constexpr std::uint64_t seconds = 1'700'000'000;

// The name of a data file of `row`.
std::string name_of(std::size_t row, unsigned mks) {
  return orvin_test::data_file_name(seconds + row, mks, store_rows[row].type, store_rows[row].unit);
}

std::string not_found(std::size_t row) {
  return "Error searching files for pattern (" + std::string(store_rows[row].pattern) +
         "): files not found in directory tree\n";
}

const std::string started = orvin_test::progress_of("tree", 0);
const std::string too_short_uint16 =
    "Error parsing file: failed parsing uint16 data: failed to fill whole buffer\n";
const std::string too_short_float32 =
    "Error parsing file: failed parsing float32 data: failed to fill whole buffer\n";

// True when the listing of `folder` gives `name` before any other entry.
bool listed_first(const fs::path& folder, const std::string& name) {
  for (const auto& entry : fs::directory_iterator(folder)) return entry.path().filename() == name;
  return false;
}

TEST(RowOrder, NoFileOfALaterRowIsOpenedWhenRowOneHasNoData) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  fs::create_directories(tree / "sub");
  const FifoWriter row2(tree / name_of(1, 7));
  const FifoWriter row6(tree / "sub" / name_of(5, 7));
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}), (RunResult{started + not_found(0), "", 1}));
  EXPECT_FALSE(row2.released());
  EXPECT_FALSE(row6.released());
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), "");
}

TEST(RowOrder, RowOneCsvFileMissingOpensNoDataFile) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  fs::remove(layout.csv(0));
  orvin_test::write_data_file(tree, 1, seconds, 5);
  const FifoWriter row1(tree / name_of(0, 7));
  const FifoWriter row2(tree / name_of(1, 8));
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}),
            (RunResult{started + "No such file or directory (os error 2)\n", "", 1}));
  EXPECT_FALSE(row1.released());
  EXPECT_FALSE(row2.released());
}

TEST(RowOrder, BadDataFileOfRowOneStopsBeforeLaterRowsFiles) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  orvin_test::write_file(tree / "a" / name_of(0, 9), "short");
  const FifoWriter row6(tree / name_of(5, 7));
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}), (RunResult{started + too_short_float32, "", 1}));
  EXPECT_FALSE(row6.released());
}

TEST(RowOrder, FailureOfAMiddleRowLeavesLaterFifosClosed) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  fs::remove(layout.csv(2));
  const FifoWriter row4(tree / name_of(3, 7));
  const FifoWriter row6(tree / name_of(5, 7));
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}),
            (RunResult{started + saved_line(0) + saved_line(1) + "No such file or directory (os error 2)\n",
                       "", 1}));
  EXPECT_FALSE(row4.released());
  EXPECT_FALSE(row6.released());
  EXPECT_NE(orvin_test::read_file(layout.csv(1)), "");
  EXPECT_EQ(orvin_test::read_file(layout.csv(3)), "");
}

TEST(RowOrder, AFailureAtARowsTurnLeavesTheRowsAfterItAsTheyWere) {
  // With more than one CPU the rows' new files are made side by side before
  // their turns; row 3's CSV file fails only when its turn reads it, so
  // rows 4 to 6 have been written beside their files by then. They must be
  // left as they were, with no temporary file beside them, as on one CPU,
  // where nothing is made before its turn.
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string failure;
  } cases[] = {
      {"missing", [](const fs::path& csv) { fs::remove(csv); }, "No such file or directory (os error 2)\n"},
      {"not UTF-8", [](const fs::path& csv) { orvin_test::write_file(csv, "\xff\xfe"); },
       "stream did not contain valid UTF-8\n"},
      {"a folder",
       [](const fs::path& csv) {
         fs::remove(csv);
         fs::create_directory(csv);
       },
       "Is a directory (os error 21)\n"},
      {"a FIFO",
       [](const fs::path& csv) {
         fs::remove(csv);
         ASSERT_EQ(::mkfifo(csv.c_str(), 0600), 0) << std::strerror(errno);
       },
       "not a regular file\n"},
  };
  for (const auto& c : cases) {
    for (const bool pinned : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pinned ? ", one CPU" : ", all CPUs"));
      StoreLayout layout;
      const fs::path tree = layout.work() / "tree";
      std::vector<std::string> old(store_rows.size());
      for (std::size_t row = 0; row < store_rows.size(); ++row) {
        orvin_test::write_data_file(tree, row, seconds, 5);
        old[row] = orvin_test::big_csv_text(3, 1'500'000'000 + row, 7);
        orvin_test::write_file(layout.csv(row), old[row]);
      }
      c.make(layout.csv(2));
      orvin_test::RunOptions options;
      options.cwd = layout.work();
      options.args = {"-d", "tree"};
      if (pinned) options = orvin_test::on_cpus(std::move(options), "0");
      EXPECT_EQ(orvin_test::run(options),
                (RunResult{started + saved_line(0) + saved_line(1) + c.failure, "", 1}));
      for (std::size_t row = 0; row < 2; ++row) EXPECT_NE(orvin_test::read_file(layout.csv(row)), old[row]);
      for (std::size_t row = 3; row < store_rows.size(); ++row)
        EXPECT_EQ(orvin_test::read_file(layout.csv(row)), old[row]) << store_rows[row].csv;
      std::vector<std::string> names = orvin_test::names_in(layout.store());
      std::erase(names, std::string(store_rows[2].csv));
      EXPECT_EQ(names.size(), store_rows.size() - 1) << "a temporary file is left beside the store";
    }
  }
}

TEST(RowOrder, FifoIsOpenedAtItsRowsTurnAndAnIdleWriterReadsAsTooShort) {
  // Row 2's FIFO is opened once row 1 is stored and row 2's CSV file is
  // read; its writer is attached but writes nothing, so it reads as too
  // short, as a FIFO without a writer does.
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, seconds, 5);
  const FifoWriter row2(tree / name_of(1, 7));
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}),
            (RunResult{started + saved_line(0) + too_short_uint16, "", 1}));
  EXPECT_TRUE(row2.released());
  EXPECT_NE(orvin_test::read_file(layout.csv(0)), "");
  EXPECT_EQ(orvin_test::read_file(layout.csv(1)), "");
}

TEST(RowOrder, FirstBadFileInWalkOrderIsReportedWhenAFifoComesFirst) {
  // A FIFO and a regular file whose name does not decode, both of row 2, in
  // one folder: whichever the listing gives first is the one reported, and
  // the FIFO is opened only when it comes first. Made in both orders, since
  // the order of creation decides the order of the listing on some file
  // systems.
  for (const bool fifo_made_first : {false, true}) {
    SCOPED_TRACE(fifo_made_first ? "FIFO made first" : "FIFO made last");
    StoreLayout layout;
    const fs::path tree = layout.work() / "tree";
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      orvin_test::write_data_file(tree, row, seconds, 5);
    fs::create_directories(tree / "d");
    std::string bad_name = name_of(1, 8);
    bad_name[8] = 'a';
    std::optional<FifoWriter> fifo;
    if (fifo_made_first) fifo.emplace(tree / "d" / name_of(1, 7));
    orvin_test::write_file(tree / "d" / bad_name, orvin_test::data_payload("02", 1));
    if (!fifo_made_first) fifo.emplace(tree / "d" / name_of(1, 7));
    const bool fifo_first = listed_first(tree / "d", name_of(1, 7));
    const std::string failure =
        fifo_first ? too_short_uint16
                   : "Error parsing filename tree/d/" + bad_name +
                         ": expected digits in timestamp sec part (invalid digit found in string)\n";
    EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}),
              (RunResult{started + saved_line(0) + failure, "", 1}));
    EXPECT_EQ(fifo->released(), fifo_first);
  }
}

TEST(RowOrder, NothingAfterRowOnesFirstFailureIsOpened) {
  // A bad data file of row 1 and a FIFO of row 1 in one folder: the FIFO is
  // opened only when the listing gives it first; after the failure, nothing
  // is, whether the file failed on its content or on its name alone. Made
  // in both orders, since the order of creation decides the order of the
  // listing on some file systems.
  const struct {
    std::string what;
    std::string name;
    std::string failure;
  } cases[] = {
      {"too short", name_of(0, 8), too_short_float32},
      {"name of another form", "1700000000.008.data01.orvin01",
       "Error parsing filename tree/d/1700000000.008.data01.orvin01: unsupported file\n"},
  };
  for (const auto& c : cases) {
    for (const bool fifo_made_first : {false, true}) {
      SCOPED_TRACE(c.what + (fifo_made_first ? ", FIFO made first" : ", FIFO made last"));
      StoreLayout layout;
      const fs::path folder = layout.work() / "tree" / "d";
      fs::create_directories(folder);
      std::optional<FifoWriter> fifo;
      if (fifo_made_first) fifo.emplace(folder / name_of(0, 7));
      orvin_test::write_file(folder / c.name, "short");
      if (!fifo_made_first) fifo.emplace(folder / name_of(0, 7));
      const bool fifo_first = listed_first(folder, name_of(0, 7));
      // An idle writer reads as too short.
      EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}),
                (RunResult{started + (fifo_first ? too_short_float32 : c.failure), "", 1}));
      EXPECT_EQ(fifo->released(), fifo_first);
    }
  }
}

TEST(RowOrder, PastTheReadAheadBudgetARowsFirstFailureKeepsItsLaterEntriesClosed) {
  // Over 16 MiB of row 3's lines (the longest lines there are, through
  // hard links to one file: they cost no memory of their own) come before
  // and after folder z in the walk, so that row 4's entries in z are met
  // past the read-ahead budget and recorded for its turn. There the first
  // that fails is reported; row 4's FIFO, link and device met after it are
  // not opened and do not replace its failure. z holds a bad file, then a
  // folder with the others, then another bad file, so that a bad file
  // comes first whether the listing gives the order of creation or its
  // reverse.
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < 3; ++row) orvin_test::write_data_file(tree / "top", row, seconds, 5);
  const fs::path payload = layout.root() / "payload";
  // Six times the least negative subnormal float: "-0.000...001".
  orvin_test::write_file(payload, orvin_test::bytes("01 00 00 80 01 00 00 80 01 00 00 80 01 00 00 80"
                                                    " 01 00 00 80 01 00 00 80"));
  const auto filler = [&](const fs::path& side) {
    // 60 000 entries of about 340 bytes held each: past the budget alone.
    for (int folder = 0; folder < 120; ++folder) {
      const fs::path at = side / std::to_string(folder);
      fs::create_directories(at);
      for (unsigned i = 0; i < 500; ++i) {
        const fs::path name = at / orvin_test::data_file_name(1'600'000'000 + i, 123, "06", "orvin01");
        ASSERT_EQ(::link(payload.c_str(), name.c_str()), 0) << std::strerror(errno);
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(filler(tree / "f1"));
  const fs::path z = tree / "z";
  std::string bad[2] = {name_of(3, 1), name_of(3, 2)};
  bad[0][8] = 'a';
  bad[1][3] = 'b';
  orvin_test::write_file(z / bad[0], orvin_test::data_payload("01", 1));
  fs::create_directories(z / "sub");
  const FifoWriter fifo(z / "sub" / name_of(3, 7));
  const FifoWriter linked(z / "sub" / "fifo");
  fs::create_symlink("fifo", z / "sub" / name_of(3, 8));
  const bool device = ::mknod((z / "sub" / name_of(3, 9)).c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  orvin_test::write_file(z / bad[1], orvin_test::data_payload("01", 2));
  ASSERT_NO_FATAL_FAILURE(filler(tree / "f2"));

  std::string first;
  for (const auto& entry : fs::directory_iterator(z)) {
    first = entry.path().filename().string();
    break;
  }
  if (first == "sub") GTEST_SKIP() << "the listing gives the folder before both bad files";
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}),
            (RunResult{orvin_test::progress_of("tree", 3) + "Error parsing filename tree/z/" + first +
                           ": expected digits in timestamp sec part (invalid digit found in string)\n",
                       "", 1}));
  EXPECT_FALSE(fifo.released());
  EXPECT_FALSE(linked.released());
  if (!device) std::cout << "[          ] no device could be made here\n";
}

TEST(FifoFileMode, IdleWriterReadsAsTooShort) {
  StoreLayout layout;
  const FifoWriter writer(layout.work() / name_of(1, 7));
  EXPECT_EQ(orvin_test::run_in(layout, {"-f", name_of(1, 7)}), (RunResult{too_short_uint16, "", 1}));
  EXPECT_TRUE(writer.released());
}

}  // namespace
