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

using orvin_test::RunResult;

const RunResult all_saved{orvin_test::progress_of("tree"), "", 0};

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

// Every level from `first` to `last`.
std::vector<std::size_t> levels(std::size_t first, std::size_t last) {
  std::vector<std::size_t> all;
  for (std::size_t level = first; level <= last; ++level) all.push_back(level);
  return all;
}

TEST(WalkLimits, DeepChainsUnderFewDescriptorsStoreEveryFile) {
  const struct {
    std::string what;
    std::size_t depth;
    std::string name;  // of each folder of the chain
    std::vector<std::size_t> with_files;
    std::string limits;
  } cases[] = {
      {"forty nested folders under twenty descriptors", 40, "n", levels(1, 40), "ulimit -n 20"},
      {"a file a hundred folders down under sixty-four descriptors", 100, "f", {100}, "ulimit -n 64"},
      // Nothing but the walker's own older folders can give a descriptor
      // back here: it must give them up and go on.
      {"sixty nested folders under thirty descriptors", 60, "s", levels(0, 60), "ulimit -n 30"},
      // "d/" three thousand times is 6000 bytes: more than PATH_MAX. Files at
      // the top, in the middle, next to where the path text passes PATH_MAX,
      // and at the bottom.
      {"three thousand deep, beyond PATH_MAX", 3000, "d", {0, 1500, 2047, 2048, 3000}, "true"},
      // And with few descriptors, where the walker must open folders again.
      {"three thousand deep under twenty-four descriptors",
       3000,
       "d",
       {0, 1500, 2047, 2048, 3000},
       "ulimit -n 24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLayout layout;
    const auto lines = make_chain(layout, c.depth, c.name, c.with_files);
    ASSERT_EQ(lines[0].size(), c.with_files.size());
    EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}, {.shell_prefix = c.limits}), all_saved);
    expect_stored(layout, lines);
  }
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
  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"},
                               {.shell_prefix = "ulimit -n 30",
                                .env = {"LD_PRELOAD=" ORVIN_EINTR_SHIM,
                                        std::string("ORVIN_TEST_EINTR=").append(report.string()),
                                        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"}}),
            all_saved);
  expect_stored(layout, lines);
  EXPECT_GT(std::stoul(std::string("0").append(orvin_test::read_file(report))), 20u);
}

}  // namespace
