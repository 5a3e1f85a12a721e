// Directory mode over stores and trees that fight back: a CSV path that is a
// folder, a CSV file that is not UTF-8, folders that cannot be read, names
// that are not UTF-8 and loops of symbolic links. Each gives its own text
// and the program never crashes.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoding/decoding.hpp"
#include "support/process.hpp"
#include "support/store_fixture.hpp"
#include "sys/utf8.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

using orvin_test::progress_of;
using orvin_test::RunResult;
using orvin_test::saved_line;

// One data file per row in `folder`; their lines by row.
std::vector<std::vector<std::string>> fill_rows(const fs::path& folder, std::uint64_t seconds) {
  std::vector<std::vector<std::string>> lines(store_rows.size());
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    lines[row].push_back(orvin_test::write_data_file(folder, row, seconds + row, 5));
  return lines;
}

TEST(HostileStore, CsvPathThatIsAFolder) {
  StoreLayout layout;
  fill_rows(layout.work() / "tree", 1'700'000'000);
  fs::remove(layout.csv(2));
  fs::create_directory(layout.csv(2));

  const RunResult outcome = orvin_test::run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, "parse data from directory: tree\n" + saved_line(0) + saved_line(1) +
                             "Is a directory (os error 21)\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(fs::is_directory(layout.csv(2)));
  EXPECT_EQ(orvin_test::read_file(layout.csv(3)), "");
}

TEST(HostileStore, CsvFileThatIsNotUtf8) {
  StoreLayout layout;
  fill_rows(layout.work() / "tree", 1'700'000'000);
  const std::string bad = std::string(orvin_test::csv_header) + "\n1;\xff\xfe;3\n";
  orvin_test::write_file(layout.csv(1), bad);

  const RunResult outcome = orvin_test::run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out,
            "parse data from directory: tree\n" + saved_line(0) + "stream did not contain valid UTF-8\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(orvin_test::read_file(layout.csv(1)), bad);
  EXPECT_EQ(orvin_test::read_file(layout.csv(2)), "");
}

TEST(HostileTree, UnreadableFoldersArePassedOver) {
  if (!orvin_test::permissions_apply()) GTEST_SKIP() << orvin_test::permissions_do_not_apply;
  StoreLayout layout;
  const auto lines = fill_rows(layout.work() / "tree" / "open", 1'700'000'000);
  fill_rows(layout.work() / "tree" / "closed" / "deep", 1'700'100'000);
  fs::permissions(layout.work() / "tree" / "closed", fs::perms::none);

  // Root reads every folder whatever its mode, so as root the program runs
  // as the unprivileged user "nobody" over a store opened up to it.
  if (orvin_test::root_powers()) {
    for (const fs::path& folder : {layout.root(), layout.work(), layout.work() / "tree",
                                   layout.work() / "tree" / "open", layout.root() / "data"})
      fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(layout.store(), fs::perms::all);
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      fs::permissions(layout.csv(row), fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::group_write |
                                           fs::perms::others_read | fs::perms::others_write);
  }

  const RunResult outcome = orvin_test::run_in(layout, {"-d", "tree"}, {.as_nobody = true});
  if (outcome.status == orvin_test::cannot_switch_user_status)
    GTEST_SKIP() << "running as root and cannot switch to the user nobody, who cannot read mode-000 folders";
  EXPECT_EQ(outcome.out, progress_of("tree"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(lines[row]))
        << store_rows[row].csv;
}

TEST(HostileTree, NamesThatAreNotUtf8) {
  StoreLayout layout;
  const fs::path tree = layout.work() / "tree";
  const auto lines = fill_rows(tree / "ok", 1'700'000'000);
  // A folder named by bytes that are no UTF-8, holding a data file, and data
  // files whose unexamined bytes are no UTF-8.
  const auto odd_folder_line = orvin_test::write_data_file(tree / "\xff\xfe", 0, 1'700'000'100, 5);
  const std::string odd_name = "1700000200.005.\xff\xc0xdata01.orvin01";
  ASSERT_EQ(odd_name.size(), 32U);
  orvin_test::write_file(tree / odd_name, orvin_test::data_payload("01", 7));
  const auto odd_name_line = orvin_data::read_data((tree / odd_name).string());
  ASSERT_TRUE(odd_name_line) << odd_name_line.error();

  const RunResult outcome = orvin_test::run_in(layout, {"-d", "tree"});
  EXPECT_EQ(outcome.out, progress_of("tree"));
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    const std::string text = orvin_test::read_file(layout.csv(row));
    EXPECT_TRUE(orvin_sys::is_valid_utf8(text)) << store_rows[row].csv;
    const auto stored = orvin_test::data_lines_of(text);
    for (const auto& line : lines[row]) EXPECT_TRUE(std::ranges::count(stored, line) == 1) << line;
    // Whether such names are decoded or passed over is the walker's choice;
    // nothing else may come in.
    for (const auto& line : stored) {
      EXPECT_TRUE(std::ranges::count(lines[row], line) == 1 ||
                  (row == 0 && (line == odd_folder_line || line == *odd_name_line)))
          << line;
    }
  }
}

TEST(HostileTree, LoopsOfSymbolicLinks) {
  // Also where the listings give no entry types at all, as on some file
  // systems (a library preloaded into the program clears them): each
  // entry's type then comes from the file system, links still not followed
  // and folders still entered.
  for (const bool types_withheld : {false, true}) {
    SCOPED_TRACE(types_withheld ? "listings without entry types" : "listings with entry types");
    StoreLayout layout;
    const fs::path cleared = layout.root() / "cleared";
    orvin_test::RunSetting setting;
    if (types_withheld)
      setting.env = {"LD_PRELOAD=" ORVIN_NO_ENTRY_TYPES_SHIM, "ORVIN_TEST_NO_ENTRY_TYPES=" + cleared.string(),
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    const fs::path tree = layout.work() / "tree";
    const auto lines = fill_rows(tree / "ok", 1'700'000'000);
    fs::create_directory_symlink(".", tree / "self");
    fs::create_directory_symlink("..", tree / "ok" / "up");
    fs::create_directory_symlink("../ok", tree / "ok" / "again");
    fs::create_symlink("b", tree / "a");
    fs::create_symlink("a", tree / "b");

    // Links are not followed: each data file counts once.
    RunResult outcome = orvin_test::run_in(layout, {"-d", "tree"}, setting);
    EXPECT_EQ(outcome.out, progress_of("tree"));
    EXPECT_EQ(outcome.status, 0);
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(lines[row]))
          << store_rows[row].csv;

    // A loop as the starting path holds nothing.
    outcome = orvin_test::run_in(layout, {"-d", "tree/a"}, setting);
    EXPECT_EQ(outcome.out,
              "parse data from directory: tree/a\n"
              "Error searching files for pattern (.*data01.orvin01): files not found in directory tree/a\n");
    EXPECT_EQ(outcome.status, 1);

    // A link named like a data file that points at itself cannot be opened.
    const std::string name = orvin_test::data_file_name(1'700'000'500, 5, "01", "orvin01");
    fs::create_symlink(name, tree / name);
    outcome = orvin_test::run_in(layout, {"-d", "tree"}, setting);
    EXPECT_EQ(outcome.out, "parse data from directory: tree\nError opening data file tree/" + name +
                               ": Too many levels of symbolic links (os error 40)\n");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(orvin_test::read_file(layout.csv(0)), orvin_test::csv_text_of(lines[0]));
    if (types_withheld) {
      EXPECT_GT(std::stoul("0" + orvin_test::read_file(cleared)), 0u);
    }
  }
}

}  // namespace

namespace {

TEST(HostileStore, CsvPathThatIsNotARegularFileFailsWithoutBlocking) {
  // Each in row 2, so that row 1 shows the run got that far; none may be
  // replaced, read from or waited on.
  const struct {
    std::string name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here
  } cases[] = {
      {"a link to /dev/null",
       [](const fs::path& csv) {
         fs::create_symlink("/dev/null", csv);
         return true;
       }},
      {"a link to /dev/zero",
       [](const fs::path& csv) {
         fs::create_symlink("/dev/zero", csv);
         return true;
       }},
      {"a FIFO without writer", [](const fs::path& csv) { return ::mkfifo(csv.c_str(), 0644) == 0; }},
      {"a link to a FIFO",
       [](const fs::path& csv) {
         fs::create_symlink("fifo", csv);
         return ::mkfifo((csv.parent_path() / "fifo").c_str(), 0644) == 0;
       }},
      {"a character device",
       [](const fs::path& csv) { return ::mknod(csv.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"a socket", [](const fs::path& csv) { return ::mknod(csv.c_str(), S_IFSOCK | 0666, 0) == 0; }},
  };
  for (const auto& c : cases) {
    StoreLayout layout;
    const auto lines = fill_rows(layout.work() / "tree", 1'700'000'000);
    fs::remove(layout.csv(1));
    if (!c.make(layout.csv(1))) {
      std::cout << "[          ] " << c.name << ": cannot be made here, passed over\n";
      continue;
    }
    const auto kind = fs::symlink_status(layout.csv(1)).type();
    const RunResult outcome = orvin_test::run_in(layout, {"-d", "tree"});
    EXPECT_EQ(outcome.out, "parse data from directory: tree\n" + saved_line(0) + "not a regular file\n")
        << c.name;
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(fs::symlink_status(layout.csv(1)).type(), kind) << c.name;
    EXPECT_EQ(orvin_test::read_file(layout.csv(0)), orvin_test::csv_text_of(lines[0])) << c.name;
    EXPECT_EQ(orvin_test::read_file(layout.csv(2)), "") << c.name;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(HostileTree, NoThreadToBeHadGivesTheSameRun) {
  // With the user's process limit reached, no thread can be started: the
  // walk's pieces, the reads and the store's passes all run on the calling
  // thread, with the same output and the same files.
  StoreLayout layout;
  std::vector<std::vector<std::string>> lines(store_rows.size());
  std::uint64_t seconds = 1'700'000'000;
  for (int day = 0; day < 12; ++day) {
    for (int i = 0; i < 60; ++i, ++seconds) {
      const std::size_t row = seconds % store_rows.size();
      lines[row].push_back(
          orvin_test::write_data_file(layout.work() / "tree" / ("d" + std::to_string(day)), row, seconds, 5));
    }
  }
  // The user nobody, whose processes are few: root is not held to the limit.
  // (The leak check of the sanitizers needs a thread of its own.)
  orvin_test::give_to_nobody(layout.root());
  const RunResult outcome = orvin_test::run_in(
      layout, {"-d", "tree"},
      {.shell_prefix = "ulimit -p 1", .env = {"ASAN_OPTIONS=detect_leaks=0"}, .as_nobody = true});
  if (outcome.status == orvin_test::cannot_switch_user_status)
    GTEST_SKIP() << "cannot switch to the user nobody";
  EXPECT_EQ(outcome, (RunResult{progress_of("tree"), "", 0}));
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(lines[row]))
        << store_rows[row].csv;
}

TEST(HostileTree, MemoryLimitOnTheWalksThreadsEndsTheRunWithTheIoText) {
  // A tree of a few thousand files in 120 folders, walked by threads of
  // their own on a machine of several processors: under limits on the
  // address space from 15 to 80 MB an allocation fails on one of them or
  // on the calling thread (or none does); whichever, the run succeeds or
  // ends with status 1 and the shortage's text, never aborted.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot start under a limit on the address space";
#endif
  StoreLayout layout;
  std::uint64_t seconds = 1'700'000'000;
  for (int day = 0; day < 40; ++day) {
    for (int sub = 0; sub < 3; ++sub) {
      const fs::path folder =
          layout.work() / "tree" / ("d" + std::to_string(day)) / ("s" + std::to_string(sub));
      for (int i = 0; i < 40; ++i, ++seconds)
        orvin_test::write_data_file(folder, seconds % store_rows.size(), seconds, 5);
    }
  }
  for (int megabytes = 15; megabytes <= 80; megabytes += 5) {
    orvin_test::RunOptions options;
    options.program = "/bin/sh";
    options.argv0 = "sh";
    options.args = {"-c", "ulimit -v " + std::to_string(megabytes * 1024) + "; exec \"$0\" \"$@\"",
                    orvin_test::binary_path(), "-d", "tree"};
    options.cwd = layout.work();
    const auto result = orvin_test::run(options);
    EXPECT_TRUE(result.status == 0 || result.status == 1)
        << megabytes << " MB: " << result.status << result.err;
    EXPECT_EQ(result.err, "") << megabytes << " MB";
    if (result.status == 1) {
      EXPECT_TRUE(result.out.ends_with("Cannot allocate memory (os error 12)\n"))
          << megabytes << " MB: " << result.out;
    }
  }
}

TEST(HostileStore, MemoryLimitEndsTheRunWithTheIoTextAndChangesNothingHalfWay) {
  // Under a 40 MB address space some allocation fails, where depends on the
  // machine (threads, buffers); wherever it is, the run ends with one line
  // and status 1 (or succeeds), and every file is old or new.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot start under a limit on the address space";
#endif
  StoreLayout layout;
  std::vector<std::string> before(store_rows.size());
  std::vector<std::string> after(store_rows.size());
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    before[row] = orvin_test::big_csv_text(20'000, 1'500'000'000, 10);
    orvin_test::write_file(layout.csv(row), before[row]);
    auto lines = orvin_test::data_lines_of(before[row]);
    lines.push_back(orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000, 5));
    after[row] = orvin_test::csv_text_of(lines);
  }
  for (const char* limit : {"40000", "60000", "100000"}) {
    orvin_test::RunOptions options;
    options.program = "/bin/sh";
    options.argv0 = "sh";
    options.args = {"-c", std::string("ulimit -v ") + limit + "; exec \"$0\" \"$@\"",
                    orvin_test::binary_path(), "-d", "tree"};
    options.cwd = layout.work();
    const auto result = orvin_test::run(options);
    EXPECT_TRUE(result.status == 0 || result.status == 1) << limit << ": " << result.status << result.err;
    EXPECT_EQ(result.err, "") << limit;
    if (result.status == 1) {
      EXPECT_TRUE(result.out.ends_with("Cannot allocate memory (os error 12)\n"))
          << limit << ": " << result.out;
    }
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      const std::string now = orvin_test::read_file(layout.csv(row));
      EXPECT_TRUE(now == before[row] || now == after[row]) << limit << ": " << store_rows[row].csv;
    }
  }
}

}  // namespace
