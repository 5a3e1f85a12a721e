// The walk never passes a folder over for reasons of its own: few
// descriptors, paths longer than a path text can name, and system calls
// interrupted by signals still store every line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

constexpr std::uint64_t first_seconds = 1'700'000'000;

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs directory mode over "tree" through /bin/sh with `limits` (shell
// commands such as "ulimit -n 20") applied first.
Outcome run_with(const StoreLayout& layout, const std::string& limits, std::vector<std::string> env = {}) {
  orvin_test::RunOptions options;
  options.program = "/bin/sh";
  options.argv0 = "sh";
  options.args = {"-c", limits + "; exec \"$0\" \"$@\"", orvin_test::binary_path(), "-d", "tree"};
  options.cwd = layout.work();
  options.env = std::move(env);
  const auto result = orvin_test::run(options);
  return {result.out, result.err, result.status};
}

std::string all_saved() {
  std::string out = "parse data from directory: tree\n";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    out += "save csv data to file: " + StoreLayout::csv_text(row) + "\n";
  return out;
}

// A chain of `depth` folders named `name` below work/tree, made through
// descriptors (its deeper path texts name nothing), with one data file of
// every row at each depth in `with_files`. Returns the lines by row.
std::vector<std::vector<std::string>> make_chain(const StoreLayout& layout, std::size_t depth,
                                                 const std::string& name,
                                                 std::vector<std::size_t> with_files) {
  std::vector<std::vector<std::string>> lines(store_rows.size());
  fs::create_directories(layout.work() / "tree");
  int folder = ::open((layout.work() / "tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(folder, 0);
  std::uint64_t seconds = first_seconds;
  for (std::size_t level = 0; level <= depth; ++level) {
    if (std::find(with_files.begin(), with_files.end(), level) != with_files.end()) {
      for (std::size_t row = 0; row < store_rows.size(); ++row, ++seconds) {
        // Written in /proc's view of the folder: its own path text may be
        // too long to name.
        const fs::path here = "/proc/self/fd/" + std::to_string(folder);
        lines[row].push_back(orvin_test::write_data_file(here, row, seconds, 5));
      }
    }
    if (level == depth) break;
    EXPECT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
    const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = below;
    EXPECT_GE(folder, 0);
  }
  ::close(folder);
  return lines;
}

void expect_stored(const StoreLayout& layout, const std::vector<std::vector<std::string>>& lines) {
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(lines[row])) << row;
  }
}

TEST(WalkLimits, FortyNestedFoldersUnderTwentyDescriptors) {
  StoreLayout layout;
  std::vector<std::size_t> every;
  for (std::size_t level = 1; level <= 40; ++level) every.push_back(level);
  const auto lines = make_chain(layout, 40, "n", every);
  const Outcome outcome = run_with(layout, "ulimit -n 20");
  EXPECT_EQ(outcome.out, all_saved());
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(lines[0].size(), 40u);
  expect_stored(layout, lines);
}

TEST(WalkLimits, FileAHundredFoldersDownUnderSixtyFourDescriptors) {
  StoreLayout layout;
  const auto lines = make_chain(layout, 100, "f", {100});
  const Outcome outcome = run_with(layout, "ulimit -n 64");
  EXPECT_EQ(outcome.out, all_saved());
  EXPECT_EQ(outcome.status, 0);
  expect_stored(layout, lines);
}

TEST(WalkLimits, ChainThreeThousandDeepBeyondPathMax) {
  // "d/" three thousand times is 6000 bytes: more than PATH_MAX. Files at
  // the top, in the middle, next to where the path text passes PATH_MAX,
  // and at the bottom.
  StoreLayout layout;
  const auto lines = make_chain(layout, 3000, "d", {0, 1500, 2047, 2048, 3000});
  const Outcome outcome = run_with(layout, "true");
  EXPECT_EQ(outcome.out, all_saved());
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  expect_stored(layout, lines);
  // And with few descriptors, where the walker must open folders again.
  StoreLayout small;
  const auto small_lines = make_chain(small, 3000, "d", {0, 1500, 2047, 2048, 3000});
  const Outcome few = run_with(small, "ulimit -n 24");
  EXPECT_EQ(few.out, all_saved());
  EXPECT_EQ(few.status, 0);
  expect_stored(small, small_lines);
}

TEST(WalkInterrupted, EveryInterruptedWalkCallIsMadeAgain) {
  // Every other openat, fstatat, lstat, stat, readdir and read of the walk
  // and the decoding fails with EINTR, as if a signal handler had run; the
  // store's own calls are left alone. Nested folders, a few descriptors so
  // that folders are read ahead and opened again, and a listing whose
  // entries need fstatat all go through them.
  StoreLayout layout;
  std::vector<std::size_t> some{0, 1, 5, 9};
  const auto lines = make_chain(layout, 9, "i", some);
  const fs::path report = layout.root() / "interrupted";
  const Outcome outcome = run_with(layout, "ulimit -n 30",
                                   {"LD_PRELOAD=" ORVIN_EINTR_SHIM, "ORVIN_TEST_EINTR=" + report.string(),
                                    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  EXPECT_EQ(outcome.out, all_saved());
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
  expect_stored(layout, lines);
  EXPECT_GT(std::stoul("0" + orvin_test::read_file(report)), 20u);
}

}  // namespace
