// Directory mode in the test process, its reports taken by a recording
// reporter instead of standard output.

#include "conversion/conversion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/queue/decode_queue.hpp"
#include "support/fifo.hpp"
#include "support/process.hpp"
#include "support/store_fixture.hpp"
#include "sys/batch_read.hpp"

namespace {

using orvin_test::store_rows;

class RecordingReporter : public orvin_data::Reporter {
 public:
  void started(std::string_view directory) override {
    reports.push_back("started " + std::string(directory));
  }
  void table(std::string_view title, std::span<const std::string_view> runs) override {
    std::string text = "table " + std::string(title) + ":";
    for (const std::string_view run : runs) text.append(" [").append(run).append("]");
    reports.push_back(text);
  }
  void saving(std::string_view csv_path) override { reports.push_back("saving " + std::string(csv_path)); }

  std::vector<std::string> reports;
};

class ConversionRun : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chdir(layout_.work().c_str()), 0) << std::strerror(errno); }
  void TearDown() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0) << std::strerror(errno); }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  orvin_test::StoreLayout layout_;
};

TEST_F(ConversionRun, ReportsGoToTheReporterOnly) {
  std::vector<std::string> lines;
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    lines.push_back(orvin_test::write_data_file(layout_.work() / "tree", row, 1'700'000'000 + row, 5));
  RecordingReporter reporter;
  testing::internal::CaptureStdout();
  const auto result = orvin_data::parse_data_dir("tree", true, reporter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> expected{"started tree"};
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    expected.push_back("table " + std::string(store_rows[row].title) + ": [" + lines[row] + "]");
    expected.push_back("saving " + orvin_test::csv_text(row));
  }
  EXPECT_EQ(reporter.reports, expected);
}

TEST_F(ConversionRun, FailureComesBackAfterTheReportsBeforeIt) {
  orvin_test::write_data_file(layout_.work() / "tree", 0, 1'700'000'000, 5);
  RecordingReporter reporter;
  testing::internal::CaptureStdout();
  const auto result = orvin_data::parse_data_dir("tree", false, reporter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Error searching files for pattern (.*data02.orvin01): files not found in directory tree");
  EXPECT_EQ(reporter.reports,
            (std::vector<std::string>{"started tree", "saving " + orvin_test::csv_text(0)}));
}

// One run as the user sees it: the result, the reports and the six files.
struct SeenRun {
  std::string result;
  std::vector<std::string> reports;
  std::vector<std::string> files;

  friend bool operator==(const SeenRun&, const SeenRun&) = default;
};

class BothReadPaths : public ConversionRun {
 protected:
  // A ThreadSanitizer build (ORVIN_PLAIN_READS) reads by the plain calls
  // alone, as its program does: the sanitizer sees none of the kernel's
  // writes into a ring's shared memory.
#ifdef ORVIN_PLAIN_READS
  static constexpr auto ring = orvin_sys::ReadPath::plain;
#else
  static constexpr auto ring = orvin_sys::ReadPath::ring;
#endif
  static constexpr auto plain = orvin_sys::ReadPath::plain;
  static constexpr auto chosen = orvin_data::default_read_path;

  // Runs directory mode over `tree` from an empty store, reading the data
  // files through io_uring or by the plain system calls, with the walk on
  // one thread or shared between `walk_threads` (0: the machine's choice).
  SeenRun run(orvin_sys::ReadPath path, std::size_t walk_threads = 0) {
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      std::ofstream(layout_.csv(row), std::ios::trunc);
    settings_.read_path = path;
    settings_.walk_threads = walk_threads;
    RecordingReporter reporter;
    testing::internal::CaptureStdout();
    const auto result = orvin_data::parse_data_dir("tree", true, reporter, settings_);
    testing::internal::GetCapturedStdout();
    SeenRun seen{result ? "ok" : result.error(), reporter.reports, {}};
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      std::ostringstream text;
      text << std::ifstream(layout_.csv(row), std::ios::binary).rdbuf();
      seen.files.push_back(text.str());
    }
    return seen;
  }

  orvin_data::RunSettings settings_;

  // Three files of every row in `folder`, named by `seed`, their values
  // varied by `values` (the same names with other values elsewhere).
  static void write_folder(const std::filesystem::path& folder, std::uint64_t seed,
                           std::uint64_t values = 0) {
    std::filesystem::create_directories(folder);
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      for (std::uint64_t i = 0; i < 3; ++i) {
        const auto& channel = store_rows[row];
        std::ofstream(folder / orvin_test::data_file_name(1'700'000'000 + row * 10 + i + seed, 5,
                                                          channel.type, channel.unit),
                      std::ios::binary)
            << orvin_test::data_payload(channel.type, seed + values + row * 10 + i);
      }
    }
  }

  // Two folders of three folders each, three files of every row in each:
  // a walk shared between threads cuts it below the top, so that the files
  // of day0 and day1 are met above the cut, in pieces of entries.
  void write_cut_tree() {
    for (const char* day : {"day0", "day1"}) {
      write_folder(layout_.work() / "tree" / day, 0);
      for (const char* sub : {"a", "b", "c"}) write_folder(layout_.work() / "tree" / day / sub, 100);
    }
  }

  // A few thousand data files of every row over a dozen folders.
  void write_tree() {
    for (std::uint64_t i = 0; i < 3000; ++i) {
      const auto folder =
          layout_.work() / "tree" / ("day" + std::to_string(i % 12)) / (i % 5 == 0 ? "sub" : "");
      orvin_test::write_data_file(folder, i % store_rows.size(), 1'700'000'000 + i * 7,
                                  static_cast<unsigned>(i % 1000));
    }
  }
};

TEST_F(BothReadPaths, SameLinesInTheSameOrder) {
  write_tree();
  const SeenRun by_ring = run(ring);
  ASSERT_EQ(by_ring.result, "ok");
  EXPECT_EQ(run(plain), by_ring);
  EXPECT_EQ(run(chosen), by_ring);
  // The walk on one thread, shared between a few, and between more threads
  // than there are folders (the tree cut a level deeper).
  EXPECT_EQ(run(chosen, 1), by_ring);
  EXPECT_EQ(run(chosen, 3), by_ring);
  EXPECT_EQ(run(chosen, 16), by_ring);
}

TEST_F(BothReadPaths, SameFailureTexts) {
  // Row 3 meets a folder named like its data file after good files; row 4 a
  // file too short. The run ends at row 3 with the folder's read failure.
  write_tree();
  const auto& row3 = store_rows.at(2);
  const auto& row4 = store_rows.at(3);
  std::filesystem::create_directories(layout_.work() / "tree" / "day7" /
                                      orvin_test::data_file_name(1'800'000'000, 1, row3.type, row3.unit));
  std::ofstream(layout_.work() / "tree" / "day8" /
                orvin_test::data_file_name(1'800'000'000, 2, row4.type, row4.unit))
      << "short";
  const SeenRun by_ring = run(ring);
  EXPECT_NE(by_ring.result.find("Is a directory (os error 21)"), std::string::npos) << by_ring.result;
  EXPECT_EQ(run(plain), by_ring);
  EXPECT_EQ(run(chosen), by_ring);
  EXPECT_EQ(run(chosen, 1), by_ring);
  EXPECT_EQ(run(chosen, 4), by_ring);
  EXPECT_EQ(run(chosen, 16), by_ring);

  // With the folder gone, row 4's short file ends the run.
  std::filesystem::remove(layout_.work() / "tree" / "day7" /
                          orvin_test::data_file_name(1'800'000'000, 1, row3.type, row3.unit));
  const SeenRun short_by_ring = run(ring);
  EXPECT_EQ(short_by_ring.result,
            "Error parsing file: failed parsing float32 data: failed to fill whole buffer");
  EXPECT_EQ(run(plain), short_by_ring);
  EXPECT_EQ(run(chosen, 1), short_by_ring);
  EXPECT_EQ(run(chosen, 4), short_by_ring);
  EXPECT_EQ(run(chosen, 16), short_by_ring);
}

TEST_F(BothReadPaths, RowOnesFifoAfterItsFailureInWalkOrderStaysClosed) {
  // Row 1 fails on a short file in the first folder the walk meets; its
  // FIFOs in the next folder and the last one must stay closed, whether the
  // walk is one or is shared out (a shared walk reads the next folder while
  // the first one is read).
  write_tree();
  std::vector<std::filesystem::path> days;
  for (const auto& entry : std::filesystem::directory_iterator(layout_.work() / "tree"))
    days.push_back(entry.path());
  ASSERT_GE(days.size(), 2U);
  const auto& row1 = store_rows.at(0);
  std::ofstream(days.front() / orvin_test::data_file_name(1'800'000'000, 1, row1.type, row1.unit)) << "short";
  const orvin_test::FifoWriter next(
      days[1] / orvin_test::data_file_name(1'800'000'001, 1, row1.type, row1.unit),
      orvin_test::AfterOpen::close);
  const orvin_test::FifoWriter last(
      days.back() / orvin_test::data_file_name(1'800'000'002, 1, row1.type, row1.unit),
      orvin_test::AfterOpen::close);
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}, std::size_t{16}}) {
    EXPECT_EQ(run(chosen, threads).result,
              "Error parsing file: failed parsing float32 data: failed to fill whole buffer")
        << threads << " threads";
  }
  EXPECT_FALSE(next.released());
  EXPECT_FALSE(last.released());
}

// A walk shared between threads opens the folders of its pieces from the
// start folder, one name at a time, never by their path texts: a folder
// swapped for a link once the tree is cut into pieces is passed over as
// gone, as one walk passes over a link, and nothing outside the tree is
// read.
TEST_F(BothReadPaths, AFolderSwappedForALinkOnceTheTreeIsCutIsNotWalkedThrough) {
  const std::filesystem::path tree = layout_.work() / "tree";
  const std::filesystem::path outside = layout_.work() / "outside";

  // The folder put in day0's place has the same names, other values.
  write_cut_tree();
  write_folder(outside, 0, 999);
  for (const char* sub : {"a", "b", "c"}) write_folder(outside / sub, 100, 999);
  int swapped = 0;
  settings_.pieces_planned = [&](std::size_t) {
    ++swapped;
    std::filesystem::rename(tree / "day0", layout_.work() / "day0_moved");
    std::filesystem::create_directory_symlink("../outside", tree / "day0");
  };
  const SeenRun shared = run(chosen, 4);
  settings_.pieces_planned = nullptr;
  ASSERT_EQ(swapped, 1) << "the walk was not shared";
  EXPECT_EQ(shared.result, "ok");
  EXPECT_EQ(shared, run(chosen, 1));
}

// With fewer folders than threads the tree is cut a level deeper and the
// folders' files are shared out in pieces of entries: the same lines,
// reports and files as one walk.
TEST_F(BothReadPaths, FewerFoldersThanThreadsAreCutIntoPiecesOfTheirEntries) {
  for (std::uint64_t day = 0; day < 2; ++day) {
    for (std::uint64_t i = 0; i < 600; ++i) {
      orvin_test::write_data_file(layout_.work() / "tree" / orvin_test::numbered("day", day),
                                  i % store_rows.size(), 1'700'000'000 + day * 10'000 + i * 7,
                                  static_cast<unsigned>(i % 1000));
    }
  }
  std::size_t pieces = 0;
  settings_.pieces_planned = [&](std::size_t planned) { pieces = planned; };
  const SeenRun shared = run(chosen, 8);
  settings_.pieces_planned = nullptr;
  // Cut at the top, the two folders make four pieces: each folder's own
  // entry, then the folder.
  EXPECT_GT(pieces, 4U);
  EXPECT_EQ(shared.result, "ok");
  EXPECT_EQ(shared, run(chosen, 1));
}

// A walk shared between threads numbers a deferred entry of row 1 in walk
// order over all pieces, as it numbers the row's failures: when the row's
// first failure (a name that does not decode) is in one folder of a piece
// and its FIFO in a later folder of the same piece, after an earlier piece
// of many files, the FIFO is never opened and the name's failure is the
// row's.
TEST_F(BothReadPaths, RowOnesFifoAfterABadNameInAnotherFolderOfALaterPieceStaysClosed) {
  const std::filesystem::path tree = layout_.work() / "tree";
  const auto& row1 = store_rows.at(0);
  // The folders in listing order: `first` before `second`.
  const auto listed = [](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "d0");
    std::filesystem::create_directories(folder / "d1");
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) paths.push_back(entry.path());
    return paths;
  };
  const auto days = listed(tree);
  for (std::uint64_t i = 0; i < 300; ++i) orvin_test::write_data_file(days[0], 0, 1'700'000'000 + i, 5);
  const auto subs = listed(days[1]);
  std::ofstream(subs[0] / "bad.xxxdata01.orvin01") << "bad";
  orvin_test::write_data_file(subs[1], 0, 1'750'000'000, 5);
  const orvin_test::FifoWriter fifo(
      subs[1] / orvin_test::data_file_name(1'800'000'000, 1, row1.type, row1.unit),
      orvin_test::AfterOpen::close);
  const std::string failure = run(chosen, 1).result;
  EXPECT_TRUE(failure.starts_with("Error parsing filename")) << failure;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(chosen, 4).result, failure);
  EXPECT_FALSE(fifo.released());
}

// Links named like row 1's data files, one in each of two top folders,
// deferred in pieces of their own and opened at the row's turn from their
// own folders: two lines.
TEST_F(BothReadPaths, LinksOfTheSameNameInTwoFoldersGiveTwoLines) {
  const std::filesystem::path tree = layout_.work() / "tree";
  write_cut_tree();
  const auto& row1 = store_rows.at(0);
  const std::string name = orvin_test::data_file_name(1'800'000'000, 1, row1.type, row1.unit);
  std::ofstream(layout_.work() / "target0", std::ios::binary) << orvin_test::data_payload(row1.type, 1);
  std::ofstream(layout_.work() / "target1", std::ios::binary) << orvin_test::data_payload(row1.type, 2);
  std::filesystem::create_symlink("../../target0", tree / "day0" / name);
  std::filesystem::create_symlink("../../target1", tree / "day1" / name);
  const SeenRun one_walk = run(chosen, 1);
  ASSERT_EQ(one_walk.result, "ok");
  std::size_t linked = 0;
  for (std::size_t at = 0; (at = one_walk.files[0].find("\n1800000000;", at)) != std::string::npos; ++at)
    ++linked;
  EXPECT_EQ(linked, 2u) << one_walk.files[0];
  EXPECT_EQ(run(chosen, 4), one_walk);
}

// A thread of a shared walk that meets an exception (memory run out) does
// not end the process: every thread stops, and the exception reaches the
// caller's own handling of it on the calling thread (the program's: "Cannot
// allocate memory (os error 12)"), with no CSV file written.
TEST_F(BothReadPaths, AnExceptionOnAThreadOfASharedWalkReachesTheCallingThread) {
  write_tree();
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    std::ofstream(layout_.csv(row), std::ios::trunc) << "old\n";
  std::atomic<int> started{0};
  settings_.walk_threads = 4;
  settings_.walk_thread_started = [&] {
    ++started;
    throw std::bad_alloc();
  };
  RecordingReporter reporter;
  bool thrown = false;
  testing::internal::CaptureStdout();
  try {
    (void)orvin_data::parse_data_dir("tree", false, reporter, settings_);
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(thrown);
  EXPECT_GT(started.load(), 0) << "no thread was started";
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    std::ostringstream text;
    text << std::ifstream(layout_.csv(row), std::ios::binary).rdbuf();
    EXPECT_EQ(text.str(), "old\n") << row;
  }
}

// Past the read-ahead budget, later rows' files are recorded and decoded at
// their row's turn; past the record's own budget a row is given up and
// found by a walk at its turn. A budget of none gives every later row up at
// once, one of a few lines ends the records early, one of part of a row's
// lines records most files. Whatever the budget, the run must be the same.
class ReadAheadBudget : public BothReadPaths {
 protected:
  // The run with every budget of the table, each against the unbounded one.
  void expect_same_runs(const std::string& expected_result) {
    settings_.read_ahead_budget = ~std::size_t{0};
    const SeenRun unbounded = run(chosen);
    EXPECT_EQ(unbounded.result, expected_result);
    // None, a few lines, part of one row's, and the default.
    for (const std::size_t budget :
         {std::size_t{0}, std::size_t{400}, std::size_t{20'000}, orvin_data::default_read_ahead_budget}) {
      settings_.read_ahead_budget = budget;
      EXPECT_EQ(run(chosen), unbounded) << "budget " << budget;
      EXPECT_EQ(run(plain), unbounded) << "budget " << budget;
      // One walk, and one shared between threads, whose pieces share the
      // budget.
      EXPECT_EQ(run(chosen, 1), unbounded) << "budget " << budget << ", one walk";
      EXPECT_EQ(run(chosen, 4), unbounded) << "budget " << budget << ", shared walk";
    }
  }

  std::filesystem::path data_path(const char* folder, std::size_t row, std::uint64_t seconds) {
    const auto& channel = store_rows.at(row);
    return layout_.work() / "tree" / folder /
           orvin_test::data_file_name(seconds, 3, channel.type, channel.unit);
  }
};

TEST_F(ReadAheadBudget, SameFilesAndReports) {
  write_tree();
  // Names a record keeps whole (no dots where they usually are, and more
  // kinds of tails than it keeps numbered) or numbered by their tail, met
  // late in the walk, in folders of their own.
  const auto& row = store_rows.at(4);
  const std::string payload = orvin_test::data_payload(row.type, 7);
  for (int i = 0; i < 80; ++i) {
    // One with leading zeros: "0000000017.005...".
    const std::uint64_t seconds = i == 17 ? 17 : 1'750'000'000 + static_cast<std::uint64_t>(i);
    std::string name = orvin_test::data_file_name(seconds, 5, row.type, row.unit);
    if (i % 2 == 0) name[10] = name[14] = '_';
    name[15 + static_cast<std::size_t>(i % 3)] = static_cast<char>('a' + i % 26);
    const auto folder = layout_.work() / "tree" / "zz" / std::to_string(i % 4);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << payload;
  }
  expect_same_runs("ok");
}

TEST_F(ReadAheadBudget, SameFirstFailureInWalkOrder) {
  // Row 3: a folder named like a data file (left for its turn) after good
  // files; row 4 a file too short.
  write_tree();
  std::filesystem::create_directories(data_path("day7", 2, 1'800'000'000));
  std::ofstream(data_path("day8", 3, 1'800'000'000)) << "short";
  SCOPED_TRACE("row 3 fails");
  expect_same_runs("Error reading data file tree/day7/" +
                   data_path("day7", 2, 1'800'000'000).filename().string() +
                   ": Is a directory (os error 21)");
}

TEST_F(ReadAheadBudget, LaterRowsFailureAndFifosOfRowsAfterIt) {
  // Row 4 fails on a short file or on its own FIFO (opened at its turn
  // only, whichever the walk meets first); the FIFO of row 5 is never
  // opened.
  write_tree();
  std::ofstream(data_path("day8", 3, 1'800'000'000)) << "short";
  const orvin_test::FifoWriter row5(data_path("day3", 4, 1'800'000'100), orvin_test::AfterOpen::close);
  const orvin_test::FifoWriter row4_later(data_path("day9", 3, 1'900'000'000), orvin_test::AfterOpen::close);
  expect_same_runs("Error parsing file: failed parsing float32 data: failed to fill whole buffer");
  EXPECT_FALSE(row5.released());
}

TEST_F(ReadAheadBudget, RecordedFilesOfTheSameNamesInTwoFoldersAreReadFromTheirOwn) {
  // With a budget below one line, the later rows' files met above the cut
  // in day0 and day1 (the same names, other values) are recorded, each
  // with its own folder, and read from it at the row's turn.
  // Only row 1 in the folders below the cut: the records stay small.
  std::uint64_t seconds = 1'750'000'000;
  for (const char* day : {"day0", "day1"}) {
    write_folder(layout_.work() / "tree" / day, 0, day[3] == '0' ? 0 : 500);
    for (const char* sub : {"a", "b", "c"})
      orvin_test::write_data_file(layout_.work() / "tree" / day / sub, 0, seconds++, 5);
  }
  settings_.read_ahead_budget = ~std::size_t{0};
  const SeenRun unbounded = run(chosen);
  ASSERT_EQ(unbounded.result, "ok");
  settings_.read_ahead_budget = 400;
  EXPECT_EQ(run(chosen, 1), unbounded);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(chosen, 4), unbounded);
}

TEST_F(ReadAheadBudget, ARecordedFileTooShortAmongGoodOnesIsTheRowsFailure) {
  // Row 3's files past the budget, in listing order good, too short, good,
  // good: the replay reports the short one's failure. A small tree, so that
  // the records stay within their own budget.
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(layout_.work() / "tree", row, 1'700'000'000 + row, 5);
  const std::filesystem::path folder = layout_.work() / "tree" / "late";
  std::filesystem::create_directories(folder);
  for (std::uint64_t i = 0; i < 4; ++i) orvin_test::write_data_file(folder, 2, 1'800'000'000 + i, 5);
  std::vector<std::filesystem::path> listed;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) listed.push_back(entry.path());
  ASSERT_EQ(listed.size(), 4u);
  std::ofstream(listed[1], std::ios::trunc) << "short";
  const std::string failure = "Error parsing file: failed parsing float32 data: failed to fill whole buffer";
  for (const std::size_t budget : {std::size_t{400}, std::size_t{20'000}, ~std::size_t{0}}) {
    settings_.read_ahead_budget = budget;
    EXPECT_EQ(run(chosen, 1).result, failure) << budget;
    EXPECT_EQ(run(chosen, 4).result, failure) << budget;
  }
}

// A later row's recorded folder, swapped for a link after the walk and
// before the row's turn (while row 1 is saved), is not read through the
// link: the row's turn finds it as a folder gone.
TEST_F(ReadAheadBudget, ARecordedFolderSwappedForALinkBeforeItsTurnIsNotReadThrough) {
  const std::filesystem::path tree = layout_.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(tree, row, 1'700'000'000 + row, 5);
  write_folder(tree / "day0", 0);
  write_folder(layout_.work() / "outside", 0, 999);
  // What the row's turn meets: the folder moved away, or a link in its place.
  const auto run_changed = [&](bool link, std::size_t walk_threads) {
    struct ChangingReporter final : RecordingReporter {
      std::function<void()> change;
      void saving(std::string_view csv_path) override {
        RecordingReporter::saving(csv_path);
        if (change) std::exchange(change, nullptr)();
      }
    } reporter;
    reporter.change = [&] {
      std::filesystem::rename(tree / "day0", layout_.work() / "day0_moved");
      if (link) std::filesystem::create_directory_symlink("../outside", tree / "day0");
    };
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      std::ofstream(layout_.csv(row), std::ios::trunc);
    settings_.read_ahead_budget = 400;
    settings_.walk_threads = walk_threads;
    testing::internal::CaptureStdout();
    const auto result = orvin_data::parse_data_dir("tree", false, reporter, settings_);
    testing::internal::GetCapturedStdout();
    std::filesystem::remove(tree / "day0");
    std::filesystem::rename(layout_.work() / "day0_moved", tree / "day0");
    return SeenRun{result ? "ok" : result.error(), reporter.reports, {}};
  };
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(threads);
    const SeenRun gone = run_changed(false, threads);
    EXPECT_TRUE(gone.result.ends_with("No such file or directory (os error 2)")) << gone.result;
    EXPECT_EQ(run_changed(true, threads), gone);
  }
}

TEST_F(ConversionRun, AllocationFailureWhileDecodingFailsTheRowAndChangesNothing) {
  for (std::uint64_t i = 0; i < 3; ++i)
    orvin_test::write_data_file(layout_.work() / "tree", 0, 1'700'000'000 + i, 5);
  std::ofstream(layout_.csv(0)) << "old text\n";
  orvin_data::RunSettings settings;
  settings.fail_first_decode_allocation = true;
  RecordingReporter reporter;
  testing::internal::CaptureStdout();
  const auto result = orvin_data::parse_data_dir("tree", false, reporter, settings);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Error reading data file tree/")) << result.error();
  EXPECT_TRUE(result.error().ends_with(".orvin01: Cannot allocate memory (os error 12)")) << result.error();
  std::ostringstream text;
  text << std::ifstream(layout_.csv(0), std::ios::binary).rdbuf();
  EXPECT_EQ(text.str(), "old text\n");
  EXPECT_EQ(reporter.reports, std::vector<std::string>{"started tree"});
}

}  // namespace
