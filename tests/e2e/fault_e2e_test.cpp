// The program under faults: killed at random moments, standard output gone
// in the middle of a run, a full file system, two runs at once on one store,
// and a data file of several GiB. Nothing stored may be lost or left
// half-written.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::ChildOptions;
using orvin_test::progress_of;
using orvin_test::saved_line;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

// Identity of a file's content: its size and a hash of its bytes.
struct Fingerprint {
  std::size_t size = 0;
  std::size_t hash = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

Fingerprint fingerprint(std::string_view content) {
  return {content.size(), std::hash<std::string_view>{}(content)};
}

// Maps the file rather than reading it: the stores here are large.
Fingerprint fingerprint_of(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  Fingerprint result;
  if (::fstat(fd, &info) == 0 && info.st_size == 0) {
    result = fingerprint("");
  } else if (info.st_size > 0) {
    const auto size = static_cast<std::size_t>(info.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      result = fingerprint(std::string_view(static_cast<const char*>(map), size));
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return result;
}

std::vector<std::string> csv_names() {
  std::vector<std::string> names;
  for (const auto& row : store_rows) names.emplace_back(row.csv);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KilledRun, LeavesEveryCsvFileAsBeforeOrAsAfter) {
  constexpr std::size_t lines_per_file = 400'000;
  // Under the sanitizers a run is some twenty times slower; there a few
  // trials take the same paths, and the plain build runs them all.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int trials = 5;
#else
  constexpr int trials = 20;
#endif
  StoreLayout layout;
  const fs::path pristine = layout.root() / "pristine";
  fs::create_directories(pristine);

  // Six big sorted files, and new data files whose lines fall in between
  // the old ones, so that every file changes.
  std::array<Fingerprint, 6> before;
  std::vector<std::vector<std::string>> new_lines(store_rows.size());
  const fs::path tree = layout.work() / "tree";
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    const std::string text = orvin_test::big_csv_text(lines_per_file, 1'500'000'000 + row, 20);
    orvin_test::write_file(layout.csv(row), text);
    orvin_test::write_file(pristine / store_rows[row].csv, text);
    before[row] = fingerprint(text);
    for (std::uint64_t i = 0; i < 4; ++i) {
      const fs::path folder = tree / (i % 2 == 0 ? "day1" : "day2/late");
      new_lines[row].push_back(orvin_test::write_data_file(folder, row, 1'500'000'007 + i * 1'999'993, 5));
    }
  }

  // One undisturbed run gives the state after, and how long a run takes.
  const ChildOptions options{{"-d", "tree"}, layout.work()};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(orvin_test::run_child(options).status, 0);
  const auto run_time = std::chrono::steady_clock::now() - started;
  // Every new line is one that the file lacked.
  std::array<Fingerprint, 6> after;
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    after[row] = fingerprint_of(layout.csv(row));
    std::size_t grown = 0;
    for (const auto& line : new_lines[row]) grown += line.size() + 1;
    ASSERT_EQ(after[row].size, before[row].size + grown) << store_rows[row].csv;
  }

  // Kill runs at moments spread over the time a whole run takes.
  std::mt19937_64 random(20261220);
  const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(run_time).count();
  std::uniform_int_distribution<long long> moment(0, std::max<long long>(span_us, 1));
  int killed = 0;
  int mixed = 0;
  std::array<bool, 6> rewritten;
  rewritten.fill(true);
  for (int trial = 0; trial < trials; ++trial) {
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      if (rewritten[row])
        fs::copy_file(pristine / store_rows[row].csv, layout.csv(row), fs::copy_options::overwrite_existing);
    }
    const long long delay = moment(random);
    const pid_t pid = orvin_test::start_child(options);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(pid, SIGKILL);
    const int status = orvin_test::wait_child(pid).status;
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "trial " << trial << ": status " << status;
    if (status != 0) ++killed;

    int changed = 0;
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      const Fingerprint now = fingerprint_of(layout.csv(row));
      ASSERT_TRUE(now == before[row] || now == after[row])
          << "trial " << trial << ", killed after " << delay << " us: " << store_rows[row].csv
          << " is neither the old nor the new content (" << now.size << " bytes)";
      rewritten[row] = now == after[row];
      if (rewritten[row]) ++changed;
    }
    if (changed > 0 && changed < 6) ++mixed;
  }
  std::cout << "[          ] " << killed << " of " << trials << " runs killed, " << mixed
            << " with only some files rewritten; a whole run takes "
            << std::chrono::duration_cast<std::chrono::milliseconds>(run_time).count() << " ms\n";

  // The next normal run finishes the work and clears what the killed ones
  // left beside the store.
  ASSERT_EQ(orvin_test::run_child(options).status, 0);
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    EXPECT_EQ(fingerprint_of(layout.csv(row)), after[row]) << store_rows[row].csv;
  EXPECT_EQ(orvin_test::names_in(layout.store()), csv_names());
}

TEST(StdoutGoneMidRun, RowsAreWrittenWholeOrNotAtAll) {
  // With -s every row's table is far bigger than a pipe holds, so the run
  // is still printing row 4's table when the reader goes away.
  constexpr std::size_t lines_per_file = 20'000;
  StoreLayout layout;
  std::vector<std::string> old_text(store_rows.size());
  std::vector<std::vector<std::string>> lines(store_rows.size());
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    old_text[row] = orvin_test::big_csv_text(lines_per_file, 1'500'000'000, 10);
    orvin_test::write_file(layout.csv(row), old_text[row]);
    lines[row] = orvin_test::data_lines_of(old_text[row]);
    lines[row].push_back(orvin_test::write_data_file(layout.work() / "tree", row, 1'500'000'005, 5));
  }

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ChildOptions options{{"-d", "tree", "-s"}, layout.work(), {}, layout.root() / "stderr"};
  options.out_fd = ends[1];
  const pid_t pid = orvin_test::start_child(options);
  ::close(ends[1]);
  const std::string third_saved = saved_line(2);
  std::string out;
  char buffer[4096];
  // Look for the line in what was read before keeping only its tail: one
  // read may hold the line and much of the next table.
  for (;;) {
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    if (out.find(third_saved) != std::string::npos) break;
    if (out.size() > third_saved.size()) out.erase(0, out.size() - third_saved.size());
  }
  ::close(ends[0]);
  const int status = orvin_test::wait_child(pid).status;

  EXPECT_EQ(status, 101);
  EXPECT_EQ(orvin_test::read_file(layout.root() / "stderr"),
            "failed printing to stdout: Broken pipe (os error 32)\n");
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    EXPECT_EQ(fingerprint_of(layout.csv(row)),
              row < 3 ? fingerprint(orvin_test::csv_text_of(lines[row])) : fingerprint(old_text[row]))
        << store_rows[row].csv;
  }
  EXPECT_EQ(orvin_test::names_in(layout.store()), csv_names());
}

// Unmounts on leaving the test.
struct Mount {
  fs::path target;
  ~Mount() { ::umount2(target.c_str(), MNT_DETACH); }
};

// Mounts a tmpfs of `size` (as mount's option gives it: "1m") on the
// layout's store folder; the reason to skip the test when it cannot.
std::optional<std::string> mount_small_store(const StoreLayout& layout, const char* size) {
  if (!orvin_test::root_powers())
    return "needs root to mount a small tmpfs as the store folder: " + orvin_test::no_root_powers_reason();
  const std::string options = std::string("size=") + size + ",mode=0755";
  if (::mount("tmpfs", layout.store().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  return std::nullopt;
}

TEST(FullFileSystem, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  StoreLayout layout;
  if (const auto skip = mount_small_store(layout, "1m")) GTEST_SKIP() << *skip;
  const Mount mount{layout.store()};

  const std::string old = orvin_test::big_csv_text(5'000, 1'600'000'000, 60);
  orvin_test::write_file(layout.csv(0), old);
  for (std::size_t row = 1; row < store_rows.size(); ++row) orvin_test::write_file(layout.csv(row), "");
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000, 5);

  // Fill the file system to the last page.
  const fs::path filler = layout.store() / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(65536, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ASSERT_EQ(errno, ENOSPC);
  ::close(fd);

  const fs::path out = layout.root() / "stdout";
  const auto exit = orvin_test::run_child({{"-d", "tree"}, layout.work(), out});
  EXPECT_EQ(
      orvin_test::read_file(out),
      "parse data from directory: tree\n"
      "save csv data to file: ../data/orvin/orvin01_data_T.csv\n"
      "Error write data to csv file ../data/orvin/orvin01_data_T.csv: No space left on device (os error "
      "28)\n");
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(orvin_test::read_file(layout.csv(0)), old);
  auto expected = csv_names();
  expected.push_back("filler");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(orvin_test::names_in(layout.store()), expected);
}

TEST(FullFileSystem, RoomForOneNewVersionAtATimeIsEnoughOnAnyNumberOfCpus) {
  // Six CSV files of about 600 KB on a 5 MB file system: room for the new
  // version of one of them beside the old ones, not for six. One row at a
  // time stores them all, and so must a run on many CPUs, where the rows
  // would otherwise be written side by side.
  StoreLayout layout;
  if (const auto skip = mount_small_store(layout, "5m")) GTEST_SKIP() << *skip;
  const Mount mount{layout.store()};
  std::vector<std::vector<std::string>> lines(store_rows.size());
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    const std::string old = orvin_test::big_csv_text(10'000, 1'600'000'000 + row, 60);
    orvin_test::write_file(layout.csv(row), old);
    lines[row] = orvin_test::data_lines_of(old);
    lines[row].push_back(orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000, 5));
  }
  struct statvfs status;
  ASSERT_EQ(::statvfs(layout.store().c_str(), &status), 0);
  const std::uintmax_t free = std::uintmax_t{status.f_bavail} * status.f_frsize;
  const std::uintmax_t one = fs::file_size(layout.csv(0));
  ASSERT_GT(free, 2 * one);
  ASSERT_LT(free, 4 * one);

  EXPECT_EQ(orvin_test::run_in(layout, {"-d", "tree"}), (orvin_test::RunResult{progress_of("tree"), "", 0}));
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    EXPECT_TRUE(orvin_test::read_file(layout.csv(row)) == orvin_test::csv_text_of(lines[row]))
        << store_rows[row].csv << " does not hold its old and new lines";
  EXPECT_EQ(orvin_test::names_in(layout.store()), csv_names());
}

TEST(FileSizeLimit, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // Past the limit a write raises SIGXFSZ, which would end the process with
  // the temporary file left behind; ignored, the write fails with EFBIG.
  StoreLayout layout;
  const std::string old = orvin_test::big_csv_text(2'000, 1'600'000'000, 60);
  ASSERT_GT(old.size(), std::size_t{100} << 10);
  orvin_test::write_file(layout.csv(0), old);
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000, 5);
  orvin_test::RunOptions options;
  // 64 blocks: 32 KiB or 64 KiB, as the shell counts them.
  options.program = "/bin/sh";
  options.argv0 = "sh";
  options.args = {"-c", "ulimit -f 64 && exec \"$0\" \"$@\"", orvin_test::binary_path(), "-d", "tree"};
  options.cwd = layout.work();
  const auto result = orvin_test::run(options);
  EXPECT_EQ(result.out, "parse data from directory: tree\n" + saved_line(0) +
                            "Error write data to csv file " + StoreLayout::csv_text(0) +
                            ": File too large (os error 27)\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(orvin_test::read_file(layout.csv(0)), old);
  EXPECT_EQ(orvin_test::names_in(layout.store()), csv_names());
}

TEST(ConcurrentRuns, TwoTreesIntoOneStoreKeepTheUnion) {
  constexpr std::size_t lines_per_file = 20'000;
  StoreLayout layout;
  std::vector<std::vector<std::string>> lines(store_rows.size());
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    const std::string text = orvin_test::big_csv_text(lines_per_file, 1'400'000'000, 30);
    orvin_test::write_file(layout.csv(row), text);
    lines[row] = orvin_test::data_lines_of(text);
  }

  for (int round = 0; round < 3; ++round) {
    const std::string trees[2] = {std::string("a").append(std::to_string(round)),
                                  std::string("b").append(std::to_string(round))};
    for (int t = 0; t < 2; ++t) {
      for (std::size_t row = 0; row < store_rows.size(); ++row) {
        for (unsigned i = 0; i < 3; ++i) {
          const auto seconds =
              1'400'000'001 + static_cast<std::uint64_t>(round * 100'000 + t * 10'000) + i * 7U;
          lines[row].push_back(orvin_test::write_data_file(layout.work() / trees[t], row, seconds, i));
        }
      }
    }
    const fs::path out[2] = {layout.root() / "out_a", layout.root() / "out_b"};
    const pid_t a = orvin_test::start_child({{"-d", trees[0]}, layout.work(), out[0]});
    const pid_t b = orvin_test::start_child({{"-d", trees[1]}, layout.work(), out[1]});
    EXPECT_EQ(orvin_test::wait_child(a).status, 0) << orvin_test::read_file(out[0]);
    EXPECT_EQ(orvin_test::wait_child(b).status, 0) << orvin_test::read_file(out[1]);
    EXPECT_EQ(orvin_test::read_file(out[0]), progress_of(trees[0]));
    EXPECT_EQ(orvin_test::read_file(out[1]), progress_of(trees[1]));
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      ASSERT_EQ(fingerprint_of(layout.csv(row)), fingerprint(orvin_test::csv_text_of(lines[row])))
          << "round " << round << ": " << store_rows[row].csv << " lost lines";
    }
  }
  EXPECT_EQ(orvin_test::names_in(layout.store()), csv_names());
}

// A data file of 6 GiB, sparse so that it costs no disk, whose first bytes
// hold the six values.
class HugeDataFile : public testing::Test {
 protected:
  static constexpr off_t size = off_t{6} << 30;
  static constexpr long rss_bound_kib = 256 * 1024;

  void make(const fs::path& path) {
    orvin_test::write_file(path,
                           orvin_test::bytes("00 00 c0 3f 00 00 80 3f 00 00 00 80 00 00 20 41 00 00 80 7f"
                                             " 00 00 c0 7f"));
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << std::strerror(errno);
  }
  const std::string name = orvin_test::data_file_name(1'700'000'000, 5, "01", "orvin01");
  const std::string line = "1700000000;14.11.2023 22:13:20.05;1.5;1;-0;10;inf;NaN";
};

TEST_F(HugeDataFile, FileModeReadsOnlyWhatItNeeds) {
  StoreLayout layout;
  ASSERT_NO_FATAL_FAILURE(make(layout.work() / name));
  const fs::path out = layout.root() / "stdout";
  const auto exit = orvin_test::run_child({{"-f", name}, layout.work(), out});
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(orvin_test::read_file(out), line + "\n");
  EXPECT_LT(exit.max_rss_kib, rss_bound_kib);
}

TEST_F(HugeDataFile, DirectoryModeReadsOnlyWhatItNeeds) {
  StoreLayout layout;
  ASSERT_NO_FATAL_FAILURE(make(layout.work() / "tree" / name));
  const fs::path out = layout.root() / "stdout";
  const auto exit = orvin_test::run_child({{"-d", "tree"}, layout.work(), out});
  EXPECT_EQ(orvin_test::read_file(out),
            "parse data from directory: tree\n"
            "save csv data to file: ../data/orvin/orvin01_data_T.csv\n"
            "Error searching files for pattern (.*data02.orvin01): files not found in directory tree\n");
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(orvin_test::read_file(layout.csv(0)), std::string(orvin_test::csv_header) + "\n" + line);
  EXPECT_LT(exit.max_rss_kib, rss_bound_kib);
}

// Where a run may go: on one CPU the rows are stored one at a time on the
// main thread, each walk of a row's path at its turn; on more, the rows'
// paths are also looked at, and their files written, side by side ahead.
enum class Cpus { all, one };

// `options` run on CPU 0 alone (strace and the program it starts).
orvin_test::RunOptions on_one_cpu(orvin_test::RunOptions options) {
  return orvin_test::on_cpus(std::move(options), "0");
}

namespace store_calls {

// A small store that every row changes: each CSV file holds two stored lines
// and the tree under work/in brings one new line for each.
class SmallStore {
 public:
  SmallStore() {
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      const std::vector<std::string> stored = {"1000000000;stored " + std::to_string(row),
                                               "2000000000;later"};
      before_[row] = orvin_test::csv_text_of(stored);
      std::vector<std::string> merged = stored;
      merged.push_back(
          orvin_test::write_data_file(layout_.work() / "in" / "day", row, 1'700'000'000 + row, 5));
      after_[row] = orvin_test::csv_text_of(merged);
    }
    reset();
  }

  const StoreLayout& layout() const { return layout_; }
  const std::string& before(std::size_t row) const { return before_[row]; }
  const std::string& after(std::size_t row) const { return after_[row]; }

  void reset() const {
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      orvin_test::write_file(layout_.csv(row), before_[row]);
  }

  // Empty when every CSV file holds its old or its new bytes (only the new
  // ones with `only_new`) and, with `clean`, nothing else is in the store
  // folder; else what is wrong.
  std::string check(bool only_new, bool clean) const {
    std::string wrong;
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      const std::string now = orvin_test::read_file(layout_.csv(row));
      if (now == after_[row] || (!only_new && now == before_[row])) continue;
      wrong += std::string(store_rows[row].csv) + (now == before_[row] ? " is old; " : " is mixed; ");
    }
    const auto names = orvin_test::names_in(layout_.store());
    if (clean && names != csv_names()) {
      wrong += "the store folder holds";
      for (const auto& name : names) wrong += " " + name;
    }
    return wrong;
  }

 private:
  StoreLayout layout_;
  std::array<std::string, 6> before_;
  std::array<std::string, 6> after_;
};

// The system calls of a run that touch the store, and some that the walk
// and the decoding share with it. Not all occur on every system. munmap is
// left out: the store ignores its result, and glibc itself aborts when one
// of its own (a thread's stack, a malloc arena) fails.
const std::vector<std::string> swept_calls = {"openat",    "open",   "newfstatat", "fstat",      "stat",
                                              "lstat",     "statx",  "mmap",       "flock",      "getdents64",
                                              "unlinkat",  "fchown", "fchmod",     "flistxattr", "fgetxattr",
                                              "fsetxattr", "read",   "writev",     "write",      "fsync",
                                              "close",     "rename", "renameat",   "renameat2",  "fstatfs"};

// Calls only the store makes: interrupted by a signal (EINTR), each is made
// again, so the run succeeds. (close is the loader's too, which fails on
// EINTR before the program starts.)
const std::set<std::string> store_only_calls = {"flock",     "fchown",    "fchmod",    "flistxattr",
                                                "fgetxattr", "fsetxattr", "unlinkat",  "fsync",
                                                "rename",    "renameat",  "renameat2", "fstatfs"};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// How often each call occurs in an undisturbed run, from strace's trace.
std::map<std::string, int> count_calls() {
  SmallStore store;
  const fs::path trace = store.layout().root() / "trace";
  orvin_test::RunOptions options =
      orvin_test::traced({"-e", "trace=" + joined(swept_calls)}, {"-d", "in"}, store.layout().work());
  options.args[3] = trace.string();  // -o trace instead of /dev/null
  const auto result = orvin_test::run(options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  std::map<std::string, int> counts;
  std::istringstream lines(orvin_test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("resumed>") != std::string::npos) continue;
    const auto space = line.find(' ');
    const auto paren = line.find('(', space);
    if (space == std::string::npos || paren == std::string::npos) continue;
    std::string name = line.substr(space + 1, paren - space - 1);
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    ++counts[name];
  }
  return counts;
}

}  // namespace store_calls

// The first temporary file that appears in `folder` within a few seconds,
// or an empty path.
fs::path wait_for_temporary(const fs::path& folder) {
  // Up to 30 s: a run under strace on a loaded machine can take seconds to
  // reach its first write.
  for (int i = 0; i < 6000; ++i) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().ends_with(".tmp")) return entry.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// Runs `-d in` in `store` under strace with the first fsync (the temporary
// file of row 1, written whole by then) held for a while; `during` is called
// once the temporary file is there. Returns the run's result.
// Runs `check` on every one of `cases` at once, each on a thread of its own
// (each run spends most of its time held at a system call), and fails the
// test with every text a check gives back; an empty text is a pass.
template <typename Cases, typename Check>
void check_side_by_side(const Cases& cases, Check check) {
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::vector<std::string> faults;
  for (const auto& c : cases) {
    threads.emplace_back([&] {
      std::string fault = check(c);
      if (fault.empty()) return;
      const std::lock_guard lock(mutex);
      faults.push_back(std::move(fault));
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& fault : faults) ADD_FAILURE() << fault;
}

orvin_test::RunResult run_held_at_first_fsync(const store_calls::SmallStore& store,
                                              const std::function<void()>& during,
                                              std::string_view shell_prefix = {},
                                              std::vector<std::string> args = {"-d", "in"}) {
  orvin_test::RunResult result;
  orvin_test::RunOptions options =
      orvin_test::traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"},
                         std::move(args), store.layout().work());
  if (!shell_prefix.empty()) {
    // `shell_prefix` runs in a shell that then becomes strace.
    options.args.insert(options.args.begin(),
                        {"-c", std::string(shell_prefix) + " exec \"$0\" \"$@\"", options.program});
    options.program = "/bin/sh";
    options.argv0 = "sh";
  }
  std::thread runner([&] { result = orvin_test::run(options); });
  if (!wait_for_temporary(store.layout().store()).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    during();
  }
  runner.join();
  return result;
}

// Sends `sig` to the program running in `work` (strace's child, not strace).
void signal_program_in(const fs::path& work, int sig) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = orvin_test::read_file(entry.path() / "cmdline");
    std::error_code gone;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", gone);
    if (cmdline.starts_with(orvin_test::binary_path() + '\0') && cwd == work.string())
      ::kill(std::stoi(entry.path().filename().string()), sig);
  }
}

// An edit that another process makes to row 1's file while a run works on
// it, and the data lines the file holds after it (before the run's own).
struct ConcurrentEditCase {
  std::string name;
  std::function<void(const fs::path&)> edit;
  std::vector<std::string> stored;
};

std::vector<ConcurrentEditCase> concurrent_edits() {
  return {
      {"edited in place, same size",
       [](const fs::path& csv) {
         const int fd = ::open(csv.c_str(), O_WRONLY | O_CLOEXEC);
         const std::string_view later = "2000000000;LATER";
         const std::string text = orvin_test::read_file(csv);
         ASSERT_EQ(::pwrite(fd, later.data(), later.size(), static_cast<off_t>(text.rfind('\n') + 1)),
                   static_cast<ssize_t>(later.size()));
         ::close(fd);
       },
       {"1000000000;stored 0", "2000000000;LATER"}},
      {"lines appended",
       [](const fs::path& csv) {
         const int fd = ::open(csv.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         ASSERT_EQ(::write(fd, "\n3000000000;added", 17), 17);
         ::close(fd);
       },
       {"1000000000;stored 0", "2000000000;later", "3000000000;added"}},
      {"replaced by rename",
       [](const fs::path& csv) {
         orvin_test::write_file(csv.parent_path() / "other",
                                std::string(orvin_test::csv_header) + "\n5000000000;other");
         fs::rename(csv.parent_path() / "other", csv);
       },
       {"5000000000;other"}},
  };
}

// What is wrong after a run during which `edit` changed row 1's file: the
// run succeeded, the file holds the edit's lines and the run's new one, and
// no temporary file is left. Empty when nothing is.
std::string edit_kept(const store_calls::SmallStore& store, const orvin_test::RunResult& result,
                      const ConcurrentEditCase& edit) {
  std::vector<std::string> expected = edit.stored;
  expected.push_back(orvin_test::data_lines_of(store.after(0))[1]);
  std::string wrong;
  if (result.status != 0) wrong += "status " + std::to_string(result.status) + " " + result.out;
  if (orvin_test::read_file(store.layout().csv(0)) != orvin_test::csv_text_of(expected))
    wrong += "row 1 holds:\n" + orvin_test::read_file(store.layout().csv(0));
  if (orvin_test::names_in(store.layout().store()) != csv_names()) wrong += "a temporary file is left; ";
  return wrong.empty() ? wrong : edit.name + ": " + wrong;
}

TEST(ConcurrentEdit, AChangeBeforeTheRenameIsMergedAgainAndKept) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  using store_calls::SmallStore;
  std::vector<ConcurrentEditCase> cases = concurrent_edits();
  cases.push_back({"truncated", [](const fs::path& csv) { ASSERT_EQ(::truncate(csv.c_str(), 0), 0); }, {}});
  check_side_by_side(cases, [&](const auto& c) {
    const SmallStore store;
    const auto result = run_held_at_first_fsync(store, [&] { c.edit(store.layout().csv(0)); });
    return edit_kept(store, result, c);
  });
}

TEST(ConcurrentEdit, AFileThatKeepsChangingIsLeftAsItIsAndTheRowFails) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const store_calls::SmallStore store;
  // Every fsync is held 150 ms; lines are appended every 10 ms meanwhile, so
  // that each merge finds the file changed before its rename.
  std::atomic<bool> stop = false;
  std::thread appender([&] {
    ASSERT_FALSE(wait_for_temporary(store.layout().store()).empty());
    const int fd = ::open(store.layout().csv(0).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (int i = 0; !stop; ++i) {
      const std::string line = "\n3" + std::to_string(100000000 + i) + ";appended";
      ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  });
  const auto result = orvin_test::run(orvin_test::traced(
      {"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=150000"}, {"-d", "in"}, store.layout().work()));
  stop = true;
  appender.join();
  EXPECT_EQ(result.out, "parse data from directory: in\n" + saved_line(0) + "Error write data to csv file " +
                            StoreLayout::csv_text(0) + ": the file kept changing while it was merged\n");
  EXPECT_EQ(result.status, 1);
  const std::string now = orvin_test::read_file(store.layout().csv(0));
  EXPECT_TRUE(now.starts_with(store.before(0) + "\n3100000000;appended")) << now.substr(0, 200);
  EXPECT_EQ(orvin_test::names_in(store.layout().store()), csv_names());
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    EXPECT_EQ(orvin_test::read_file(store.layout().csv(row)), store.before(row));
}

TEST(ConcurrentEdit, ChangeTimesAheadOfTheClockNeitherBlockTheWriteNorHideAChange) {
  // The program's clock runs behind the one the files were stamped with, as
  // after the clock was set back (or with a file server's clock ahead): an
  // unchanged file is written at once, and a change during the write is
  // still merged again and kept.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const std::string environment[] = {"LD_PRELOAD=" ORVIN_CLOCK_SHIM,
                                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  check_side_by_side(std::array{"10", "3600"}, [&](const char* back) {
    std::string wrong;
    {
      const store_calls::SmallStore store;
      orvin_test::RunOptions options;
      options.args = {"-d", "in"};
      options.cwd = store.layout().work();
      options.env = {environment[0], environment[1], std::string("ORVIN_TEST_CLOCK_BACK=") + back};
      const auto result = orvin_test::run(options);
      if (result.status != 0 || result.out != progress_of("in")) wrong += "unchanged: " + result.out;
      wrong += store.check(true, true);
    }
    {
      const store_calls::SmallStore store;
      const std::string prefix =
          "export " + environment[0] + " " + environment[1] + " ORVIN_TEST_CLOCK_BACK=" + back + ";";
      const auto result = run_held_at_first_fsync(
          store,
          [&] {
            const int fd = ::open(store.layout().csv(0).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (::write(fd, "\n3000000000;added", 17) != 17) wrong += "cannot append; ";
            ::close(fd);
          },
          prefix);
      std::vector<std::string> expected = orvin_test::data_lines_of(store.after(0));
      expected.push_back("3000000000;added");
      if (result.status != 0) wrong += "changed: " + result.out;
      if (orvin_test::read_file(store.layout().csv(0)) != orvin_test::csv_text_of(expected))
        wrong += "the change was lost: " + orvin_test::read_file(store.layout().csv(0));
    }
    return wrong.empty() ? wrong : std::string(back) + " s behind: " + wrong;
  });
}

TEST(ConcurrentEdit, AFileChangedDuringExactlyThreeMergesIsWrittenOnTheFourthTry) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const store_calls::SmallStore store;
  // The first three fsyncs (each the temporary file of one try at row 1)
  // are held; a line is appended while each is held, and none after.
  std::vector<std::string> appended;
  std::thread appender([&] {
    std::set<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (appended.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : fs::directory_iterator(store.layout().store())) {
        const std::string name = entry.path().filename();
        if (!name.ends_with(".tmp") || !seen.insert(name).second) continue;
        appended.push_back("3" + std::to_string(100000000 + appended.size()) + ";appended");
        const int fd = ::open(store.layout().csv(0).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string line = "\n" + appended.back();
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto result = orvin_test::run(
      orvin_test::traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=600000:when=1..3"},
                         {"-d", "in"}, store.layout().work()));
  appender.join();
  ASSERT_EQ(appended.size(), 3U);
  EXPECT_EQ(result.out, progress_of("in"));
  EXPECT_EQ(result.status, 0);
  std::vector<std::string> expected = orvin_test::data_lines_of(store.after(0));
  expected.insert(expected.end(), appended.begin(), appended.end());
  EXPECT_EQ(orvin_test::read_file(store.layout().csv(0)), orvin_test::csv_text_of(expected));
  EXPECT_EQ(orvin_test::names_in(store.layout().store()), csv_names());
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    EXPECT_EQ(orvin_test::read_file(store.layout().csv(row)), store.after(row));
}

// The pid of the program running in `work` (strace's child, not strace), or
// -1.
pid_t program_in(const fs::path& work) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string cmdline = orvin_test::read_file(entry.path() / "cmdline");
    std::error_code gone;
    const std::string cwd = fs::read_symlink(entry.path() / "cwd", gone);
    if (cmdline.starts_with(orvin_test::binary_path() + '\0') && cwd == work.string())
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// The table and save line of `row` as -s shows them for `lines`.
std::string table_of(std::size_t row, std::vector<std::string> lines) {
  std::string out =
      std::string(store_rows[row].title) + "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n";
  for (std::string line : orvin_test::data_lines_of(orvin_test::csv_text_of(std::move(lines)))) {
    std::replace(line.begin(), line.end(), ';', '\t');
    out += line + "\n";
  }
  return out + saved_line(row);
}

TEST(ConcurrentEdit, WithTablesShownTheMergeWrittenIsTheLastOneShown) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const store_calls::SmallStore store;
  const auto result = run_held_at_first_fsync(store,
                                              [&] {
                                                const int fd = ::open(store.layout().csv(0).c_str(),
                                                                      O_WRONLY | O_APPEND | O_CLOEXEC);
                                                EXPECT_EQ(::write(fd, "\n3000000000;added", 17), 17);
                                                ::close(fd);
                                              },
                                              {}, {"-d", "in", "-s"});
  std::vector<std::string> merged = orvin_test::data_lines_of(store.after(0));
  std::string expected = "parse data from directory: in\n" + table_of(0, merged);
  merged.push_back("3000000000;added");
  expected += table_of(0, merged);
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    expected += table_of(row, orvin_test::data_lines_of(store.after(row)));
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(orvin_test::read_file(store.layout().csv(0)), orvin_test::csv_text_of(merged));
}

TEST(ConcurrentEdit, AFileTruncatedWhileItIsReadIsReadAgainBeforeItIsUsed) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its read";
  const store_calls::SmallStore store;
  // Row 1's file is many pages long; the run is held just after it has
  // mapped it, and the file is cut to a few lines meanwhile.
  const std::string big = orvin_test::big_csv_text(20'000, 1'000'000'000, 3);
  orvin_test::write_file(store.layout().csv(0), big);
  const std::vector<std::string> cut_lines = {"1500000000;after the cut"};
  std::atomic<bool> cut = false;
  std::thread cutter([&] {
    const std::string mapped = fs::canonical(store.layout().csv(0)).string();
    for (int i = 0; i < 6000 && !cut; ++i) {
      const pid_t pid = program_in(store.layout().work());
      if (pid > 0 &&
          orvin_test::read_file("/proc/" + std::to_string(pid) + "/maps").find(mapped) != std::string::npos) {
        orvin_test::write_file(store.layout().csv(0), orvin_test::csv_text_of(cut_lines));
        cut = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto result =
      orvin_test::run(orvin_test::traced({"-P", store.layout().csv(0).string(), "-e", "trace=mmap", "-e",
                                          "inject=mmap:delay_exit=1500000:when=1"},
                                         {"-d", "in", "-s"}, store.layout().work()));
  cutter.join();
  ASSERT_TRUE(cut);
  // One table for row 1, of what the file held after the cut: the text of
  // the damaged mapping was never merged, shown or written.
  std::vector<std::string> row1 = cut_lines;
  row1.push_back(orvin_test::data_lines_of(store.after(0))[1]);
  std::string expected = "parse data from directory: in\n" + table_of(0, row1);
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    expected += table_of(row, orvin_test::data_lines_of(store.after(row)));
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(orvin_test::read_file(store.layout().csv(0)), orvin_test::csv_text_of(row1));
}

// Runs the program on `store` held 1.5 s at its first rename (the main
// thread's: row 1's turn), and calls `during` 300 ms after a temporary
// file shows in the store folder, while it is held.
orvin_test::RunResult run_held_at_first_rename(const store_calls::SmallStore& store,
                                               const std::function<void()>& during) {
  orvin_test::RunResult result;
  std::thread runner([&] {
    result = orvin_test::run(orvin_test::traced(
        {"-e", "trace=renameat,renameat2", "-e", "inject=renameat,renameat2:delay_enter=1500000:when=1"},
        {"-d", "in"}, store.layout().work()));
  });
  if (!wait_for_temporary(store.layout().store()).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    during();
  }
  runner.join();
  return result;
}

TEST(ConcurrentEdit, AChangeInTheMomentBeforeTheRenameIsMergedAgainAndKept) {
  // The run is held at its first rename, after its last check of row 1's
  // file: a change made to the old file then, or a file renamed over it, is
  // seen once the new one is in place, merged again and written again.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its rename";
  const std::vector<ConcurrentEditCase> cases = concurrent_edits();
  check_side_by_side(cases, [&](const auto& c) {
    const store_calls::SmallStore store;
    const auto result = run_held_at_first_rename(store, [&] { c.edit(store.layout().csv(0)); });
    if (result.status == 0 && result.out != progress_of("in")) return c.name + ": printed " + result.out;
    return edit_kept(store, result, c);
  });
}

TEST(ConcurrentEdit, ALaterRowsFileChangedBeforeItsTurnIsMergedAgainAndKept) {
  // The run is held at its first rename, row 1's. With more than one CPU,
  // row 4's file has been read, merged and written beside it ahead of its
  // turn by then; a change made to it now must be seen at its turn, merged
  // again and kept. On one CPU row 4 is read only at its turn: the same
  // result.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its rename";
  constexpr std::size_t row = 3;
  const std::vector<ConcurrentEditCase> cases = concurrent_edits();
  check_side_by_side(cases, [&](const auto& c) {
    const store_calls::SmallStore store;
    const auto result = run_held_at_first_rename(store, [&] { c.edit(store.layout().csv(row)); });
    std::vector<std::string> expected;
    for (std::string line : c.stored) {
      if (line == "1000000000;stored 0") line = "1000000000;stored " + std::to_string(row);
      expected.push_back(line);
    }
    expected.push_back(orvin_test::data_lines_of(store.after(row))[1]);
    std::string wrong;
    if (result.status != 0 || result.out != progress_of("in")) wrong += "printed " + result.out;
    if (orvin_test::read_file(store.layout().csv(row)) != orvin_test::csv_text_of(expected))
      wrong += "row 4 holds:\n" + orvin_test::read_file(store.layout().csv(row));
    for (std::size_t other = 0; other < row; ++other)
      if (orvin_test::read_file(store.layout().csv(other)) != store.after(other))
        wrong += "an earlier row differs; ";
    if (orvin_test::names_in(store.layout().store()) != csv_names()) wrong += "a temporary file is left; ";
    return wrong.empty() ? wrong : c.name + ": " + wrong;
  });
}

TEST(ConcurrentEdit, AFileRemovedBeforeTheRenameIsMadeAgain) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const store_calls::SmallStore store;
  const auto result = run_held_at_first_fsync(store, [&] { fs::remove(store.layout().csv(0)); });
  EXPECT_EQ(result.out, progress_of("in"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(store.check(true, true), "");
}

TEST(ConcurrentEdit, AStampIsTrustedOnlyOnceTheCoarseClockIsPastTheChangeTime) {
  // The coarse clock stands at row 1's change time: a change made now would
  // leave the file's times as they are, so the run never trusts the stamp
  // and leaves the file as it is. One nanosecond later it may.
  const std::string shim[] = {"LD_PRELOAD=" ORVIN_CLOCK_SHIM,
                              "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  for (const std::int64_t past : {0, 1}) {
    SCOPED_TRACE(past);
    const store_calls::SmallStore store;
    // Row 1's file written last: no file of the store changed after it.
    orvin_test::write_file(store.layout().csv(0), store.before(0));
    struct stat status;
    ASSERT_EQ(::stat(store.layout().csv(0).c_str(), &status), 0);
    const std::int64_t changed = std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec;
    orvin_test::RunOptions options;
    options.args = {"-d", "in"};
    options.cwd = store.layout().work();
    options.env = {shim[0], shim[1], "ORVIN_TEST_COARSE_AT=" + std::to_string(changed + past)};
    const auto result = orvin_test::run(options);
    if (past == 0) {
      EXPECT_EQ(result.out, "parse data from directory: in\n" + saved_line(0) +
                                "Error write data to csv file " + StoreLayout::csv_text(0) +
                                ": the file kept changing while it was merged\n");
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(orvin_test::read_file(store.layout().csv(0)), store.before(0));
    } else {
      EXPECT_EQ(result.out, progress_of("in"));
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(orvin_test::read_file(store.layout().csv(0)), store.after(0));
    }
  }
}

TEST(ConcurrentEdit, AChangeTimeAheadOfTheClockIsCheckedAgainOnceTheClockPassesIt) {
  // The program's clock runs a second behind the files' times; the run is
  // held 1.5 s at row 1's fsync, so that its clock passes row 1's change
  // time meanwhile: the stamp can no longer tell a change, and row 1 is
  // read and merged again (its table shown twice) before it is written.
  // strace holds each thread at its own first fsync: the run is kept on
  // one CPU, where the rows are written one after the other on one thread.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const store_calls::SmallStore store;
  const auto result = run_held_at_first_fsync(store, [] {},
                                              "taskset -pc 0 $$ >/dev/null;"
                                              " export LD_PRELOAD=" ORVIN_CLOCK_SHIM
                                              " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 "
                                              "ORVIN_TEST_CLOCK_BACK=1;",
                                              {"-d", "in", "-s"});
  std::string expected = "parse data from directory: in\n";
  expected += table_of(0, orvin_test::data_lines_of(store.after(0)));
  expected += table_of(0, orvin_test::data_lines_of(store.after(0)));
  for (std::size_t row = 1; row < store_rows.size(); ++row)
    expected += table_of(row, orvin_test::data_lines_of(store.after(row)));
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(store.check(true, true), "");
}

// The system call and its number among those of the program's main thread
// that is the `nth` (from 1) of that thread whose trace line holds
// `needle`, in an undisturbed run in `work` (`reset` puts the store back
// after it); {"", 0} when there is none.
std::pair<std::string, int> nth_call_holding(const fs::path& work, const fs::path& trace,
                                             std::string_view needle, int nth) {
  orvin_test::RunOptions options = orvin_test::traced({}, {"-d", "in"}, work);
  options.args[3] = trace.string();
  orvin_test::run(options);
  std::istringstream lines(orvin_test::read_file(trace));
  std::string main_pid;
  std::map<std::string, int> counts;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    const std::string pid = line.substr(0, space);
    if (main_pid.empty()) main_pid = pid;
    if (pid != main_pid) continue;
    const std::size_t name_at = line.find_first_not_of(' ', space);
    const std::size_t open = line.find('(', name_at);
    if (name_at == std::string::npos || open == std::string::npos) continue;
    const std::string call = line.substr(name_at, open - name_at);
    const int number = ++counts[call];
    if (line.find(needle) != std::string::npos && --nth == 0) return {call, number};
  }
  return {"", 0};
}

// Whether /proc/locks shows a flock on the folder `folder`.
bool flock_held_on(const fs::path& folder) {
  struct stat status;
  if (::stat(folder.c_str(), &status) != 0) return false;
  std::istringstream lines(orvin_test::read_file("/proc/locks"));
  const std::string inode = ":" + std::to_string(status.st_ino) + " ";
  for (std::string line; std::getline(lines, line);)
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST(SwappedLinks, ALinkSwappedInAfterTheCheckIsNeitherReadNorShown) {
  // The store folder is world-writable and sticky. The run is held just
  // after it has looked at row 1's path for its read; meanwhile another
  // user's link to a file only root may read is renamed over it. The run
  // reads, shows and writes nothing of that file.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at a system call";
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "giving a link to another user needs root's powers: "
                 << orvin_test::no_root_powers_reason();
  const store_calls::SmallStore store;
  const fs::path secret = store.layout().root() / "secret";
  const std::string secret_text = orvin_test::csv_text_of({"1500000000;root only"});
  orvin_test::write_file(secret, secret_text);
  ::chmod(secret.c_str(), 0600);
  // The clean-up's look at the path comes first, the read's second.
  const auto [call, number] =
      nth_call_holding(store.layout().work(), store.layout().root() / "trace", "orvin01_data_T.csv\"", 2);
  ASSERT_GT(number, 0);
  store.reset();
  const fs::path planted = store.layout().store() / "planted";
  fs::create_symlink("../../secret", planted);
  ASSERT_EQ(::lchown(planted.c_str(), orvin_test::nobody_id, orvin_test::nobody_id), 0);
  ::chmod(store.layout().store().c_str(), 01777);
  orvin_test::RunResult result;
  std::thread runner([&] {
    result = orvin_test::run(
        orvin_test::traced({"-e", "trace=" + call, "-e",
                            "inject=" + call + ":delay_exit=1500000:when=" + std::to_string(number)},
                           {"-d", "in", "-s"}, store.layout().work()));
  });
  bool swapped = false;
  for (int i = 0; i < 2000 && !swapped; ++i) {
    if (flock_held_on(store.layout().store())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fs::rename(planted, store.layout().csv(0));
      swapped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runner.join();
  ::chmod(store.layout().store().c_str(), 0700);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(
      result.out,
      "parse data from directory: in\nnot following a symbolic link of another user in a world-writable "
      "sticky folder\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(orvin_test::read_file(secret), secret_text);
}

TEST(EndingSignals, RemoveTheTemporaryFileAndEndTheProcessAsTheSignalWould) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  using store_calls::SmallStore;
  check_side_by_side(std::array{SIGTERM, SIGINT, SIGHUP, SIGQUIT}, [&](int sig) {
    const SmallStore store;
    const auto result =
        run_held_at_first_fsync(store, [&] { signal_program_in(store.layout().work(), sig); });
    std::string wrong;
    if (result.status != 128 + sig) wrong += "status " + std::to_string(result.status) + "; ";
    wrong += store.check(false, true);
    if (orvin_test::read_file(store.layout().csv(0)) != store.before(0)) wrong += "row 1 was replaced; ";
    return wrong.empty() ? wrong : std::string(strsignal(sig)) + ": " + wrong;
  });
}

TEST(EndingSignals, OneThatTheCallerIgnoresStaysIgnored) {
  // As under nohup: SIGHUP ignored before the program starts.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  const store_calls::SmallStore store;
  const auto result = run_held_at_first_fsync(
      store, [&] { signal_program_in(store.layout().work(), SIGHUP); }, "trap '' HUP;");
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(store.check(true, true), "");
}

namespace store_calls {

// A store whose row 1 CSV file is a link to root/real/T.csv, beside which a
// killed run left a temporary file; every file holds only a header with a
// CR LF line end, and the tree under work/in brings one line for each row.
class LinkedStore {
 public:
  LinkedStore() {
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      lines_[row] = orvin_test::write_data_file(layout_.work() / "in", row, 1'700'000'000 + row, 5);
      orvin_test::write_file(layout_.csv(row), std::string(orvin_test::csv_header) + "\r\n");
    }
    fs::remove(layout_.csv(0));
    orvin_test::write_file(real() / "T.csv", std::string(orvin_test::csv_header) + "\r\n");
    fs::create_symlink("../../real/T.csv", layout_.csv(0));
    orvin_test::write_file(real() / ".T.csv.Ab12Cd.tmp", "left by a killed run");
  }

  const StoreLayout& layout() const { return layout_; }
  fs::path real() const { return layout_.root() / "real"; }

  // strace's filter of the calls that touch row 1's CSV path, as the program
  // names it, or the file its link points to (strace adds that one itself):
  // how many of those the main thread makes does not change with how the
  // walk is shared out between the threads, as the count of all its calls
  // does. It does change with the clock (see wait_for_the_clock).
  std::vector<std::string> on_row_1s_path() const {
    return {"-P", StoreLayout::csv_text(0), "-P", (real() / "T.csv").string()};
  }

  // The program takes the stamp of a CSV file changed within the coarse
  // clock's current tick again (fstat) until the clock has passed its change
  // time, as many times as that takes: a run that counts or fails the calls
  // on row 1's file starts once the clock has passed that file's change.
  void wait_for_the_clock() const {
    struct stat status {};
    ASSERT_EQ(::stat((real() / "T.csv").c_str(), &status), 0);
    for (;;) {
      timespec now{};
      ASSERT_EQ(::clock_gettime(CLOCK_REALTIME_COARSE, &now), 0);
      if (now.tv_sec > status.st_ctim.tv_sec ||
          (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string after(std::size_t row) const { return orvin_test::csv_text_of({lines_[row]}); }

  // The number of the call to `call` of the program's main thread that is
  // the `nth` (from 1) whose trace line holds each of `needles`, in an
  // undisturbed run (which leaves the store as it was); 0 when there is none.
  // Given `only` (strace's -P filter, see on_row_1s_path), only the calls
  // that touch those paths are counted, as strace then counts them for its
  // injection: the main thread's other calls (the walk's) are left out; the
  // run starts, and the next run may start, once the clock has passed the
  // change of row 1's file.
  int call_number(const std::string& call, std::initializer_list<std::string_view> needles, int nth,
                  const std::vector<std::string>& only = {}, Cpus cpus = Cpus::all) const {
    const fs::path trace = layout_.root() / "trace";
    std::vector<std::string> strace_args = {"-y", "-e", "trace=" + call};
    strace_args.insert(strace_args.end(), only.begin(), only.end());
    orvin_test::RunOptions options = orvin_test::traced(strace_args, {"-d", "in"}, layout_.work());
    options.args[3] = trace.string();
    if (cpus == Cpus::one) options = on_one_cpu(std::move(options));
    const std::string old_target = orvin_test::read_file(real() / "T.csv");
    if (!only.empty()) wait_for_the_clock();
    orvin_test::run(options);
    orvin_test::write_file(real() / "T.csv", old_target);
    orvin_test::write_file(real() / ".T.csv.Ab12Cd.tmp", "left by a killed run");
    for (std::size_t row = 1; row < store_rows.size(); ++row)
      orvin_test::write_file(layout_.csv(row), std::string(orvin_test::csv_header) + "\r\n");
    if (!only.empty()) wait_for_the_clock();
    std::istringstream lines(orvin_test::read_file(trace));
    std::string main_pid;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      const std::string pid = line.substr(0, line.find(' '));
      if (main_pid.empty()) main_pid = pid;
      if (pid != main_pid || line.find(" " + call + "(") == std::string::npos) continue;
      ++number;
      const bool holds = std::all_of(needles.begin(), needles.end(), [&](std::string_view needle) {
        return line.find(needle) != std::string::npos;
      });
      if (holds && --nth == 0) return number;
    }
    return 0;
  }

  // Empty when every row holds its new line, row 1 through its link, and
  // nothing but the CSV files is left in either folder; else what is wrong.
  std::string check() const {
    std::string wrong;
    if (!fs::is_symlink(layout_.csv(0))) wrong += "row 1's link is gone; ";
    if (orvin_test::read_file(real() / "T.csv") != after(0)) wrong += "row 1 is not new; ";
    for (std::size_t row = 1; row < store_rows.size(); ++row) {
      if (orvin_test::read_file(layout_.csv(row)) != after(row))
        wrong += std::string(store_rows[row].csv) + " is not new; ";
    }
    if (orvin_test::names_in(real()) != std::vector<std::string>{"T.csv"}) wrong += "real/ holds more; ";
    if (orvin_test::names_in(layout_.store()) != csv_names()) wrong += "the store folder holds more; ";
    return wrong;
  }

 private:
  StoreLayout layout_;
  std::array<std::string, 6> lines_;
};

}  // namespace store_calls

TEST(InterruptedStoreCalls, PathResolutionAndTheStaleListingAreMadeAgain) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot interrupt a system call";
  // realpath reads the links and the working folder on its way: the first
  // realpath of a run is the clean-up's beside the linked file, the second
  // the rewrite's; the first listing is the clean-up's.
  const std::string cases[] = {"readlink:error=EINTR:when=1", "getcwd:error=EINTR:when=1",
                               "getcwd:error=EINTR:when=2", "getdents64:error=EINTR:when=1"};
  check_side_by_side(cases, [&](const std::string& inject) {
    const store_calls::LinkedStore store;
    const auto result = orvin_test::run(
        orvin_test::traced({"-e", "trace=" + inject.substr(0, inject.find(':')), "-e", "inject=" + inject},
                           {"-d", "in"}, store.layout().work()));
    std::string wrong;
    if (result.status != 0 || result.out != progress_of("in"))
      wrong += "status " + std::to_string(result.status) + ": " + result.out;
    wrong += store.check();
    return wrong.empty() ? wrong : inject + ": " + wrong;
  });
}

TEST(InterruptedStoreCalls, AnInterruptedFstatOfTheStaleListingIsMadeAgain) {
  // fdopendir checks the folder's descriptor with an fstat before the
  // clean-up lists it: that fstat is the last before fdopendir's fcntl.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot interrupt a system call";
  const store_calls::LinkedStore store;
  const fs::path trace = store.layout().root() / "trace";
  {
    orvin_test::RunOptions options =
        orvin_test::traced({"-e", "trace=newfstatat,fcntl"}, {"-d", "in"}, store.layout().work());
    options.args[3] = trace.string();
    const std::string old_target = orvin_test::read_file(store.real() / "T.csv");
    orvin_test::run(options);
    orvin_test::write_file(store.real() / "T.csv", old_target);
    orvin_test::write_file(store.real() / ".T.csv.Ab12Cd.tmp", "left by a killed run");
    for (std::size_t row = 1; row < store_rows.size(); ++row)
      orvin_test::write_file(store.layout().csv(row), std::string(orvin_test::csv_header) + "\r\n");
  }
  std::istringstream lines(orvin_test::read_file(trace));
  std::string main_pid;
  int fstats = 0;
  int when = 0;
  for (std::string line; std::getline(lines, line) && when == 0;) {
    const std::string pid = line.substr(0, line.find(' '));
    if (main_pid.empty()) main_pid = pid;
    if (pid != main_pid) continue;
    if (line.find(" newfstatat(") != std::string::npos) ++fstats;
    if (line.find(" fcntl(") != std::string::npos && line.find("F_GETFL") != std::string::npos) when = fstats;
  }
  ASSERT_GT(when, 0) << orvin_test::read_file(trace);
  const auto result = orvin_test::run(orvin_test::traced(
      {"-e", "trace=newfstatat", "-e", "inject=newfstatat:error=EINTR:when=" + std::to_string(when)},
      {"-d", "in"}, store.layout().work()));
  EXPECT_EQ(result.out, progress_of("in"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(store.check(), "");
}

TEST(InterruptedStoreCalls, AnInterruptedCloseOfTheNewFileIsNotMadeAgain) {
  // On Linux the descriptor is released even when close reports EINTR (as
  // NFS or FUSE may): closing the number again could close a file another
  // thread has just opened. strace's failed close leaves the descriptor
  // open, so any later close of that number is the second one.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot interrupt a system call";
  const store_calls::LinkedStore store;
  const int when = store.call_number("close", {".tmp>)"}, 1);
  ASSERT_GT(when, 0);
  const fs::path trace = store.layout().root() / "injected";
  orvin_test::RunOptions options = orvin_test::traced(
      {"-y", "-e", "trace=close", "-e", "inject=close:error=EINTR:when=" + std::to_string(when)},
      {"-d", "in"}, store.layout().work());
  options.args[3] = trace.string();
  const auto result = orvin_test::run(options);
  EXPECT_EQ(result.out, progress_of("in"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(store.check(), "");
  std::istringstream lines(orvin_test::read_file(trace));
  std::string again;  // "1234 close(6<", once the injected close is seen
  int closed_again = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!again.empty() && line.starts_with(again)) ++closed_again;
    if (again.empty() && line.ends_with("(INJECTED)")) again = line.substr(0, line.find('<') + 1);
  }
  EXPECT_FALSE(again.empty()) << orvin_test::read_file(trace);
  EXPECT_EQ(closed_again, 0) << again;
}

TEST(FailedStoreCalls, AFailedReadlinkOfALinkedCsvPathFailsTheRow) {
  if (orvin_test::strace_path().empty()) GTEST_SKIP() << "strace is not installed: cannot fail a system call";
  // The link at row 1's path is read on each walk of it: the clean-up's
  // first (its failure is passed over), then the read's, then the
  // rewrite's, on one CPU, where no other walk of it comes between. A
  // failure is never taken for "not a link": the link would be replaced by
  // a file of its own.
  const struct {
    int nth;
    std::string out;
  } cases[] = {
      {2, "Input/output error (os error 5)\n"},
      {3, saved_line(0) + "Error write data to csv file " + StoreLayout::csv_text(0) +
              ": Input/output error (os error 5)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nth);
    const store_calls::LinkedStore store;
    const int when = store.call_number("readlinkat", {"orvin01_data_T.csv>"}, c.nth, {}, Cpus::one);
    ASSERT_GT(when, 0);
    const auto result = orvin_test::run(on_one_cpu(orvin_test::traced(
        {"-e", "trace=readlinkat", "-e", "inject=readlinkat:error=EIO:when=" + std::to_string(when)},
        {"-d", "in"}, store.layout().work())));
    EXPECT_EQ(result.out, "parse data from directory: in\n" + c.out);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(fs::is_symlink(store.layout().csv(0)));
    EXPECT_EQ(orvin_test::read_file(store.real() / "T.csv"), std::string(orvin_test::csv_header) + "\r\n");
    for (std::size_t row = 1; row < store_rows.size(); ++row)
      EXPECT_EQ(orvin_test::read_file(store.layout().csv(row)), std::string(orvin_test::csv_header) + "\r\n");
  }
}

TEST(StoreCallSweep, KilledOrFailedAtEveryCallLeavesOldOrNewAndARerunConverges) {
  using store_calls::SmallStore;
  if (orvin_test::strace_path().empty())
    GTEST_SKIP()
        << "strace is not installed (scripts/setup-deps check installs it): the sweep that kills and "
           "fails each system call of a run is skipped";
  const auto counts = store_calls::count_calls();
  ASSERT_GT(counts.count("fsync"), 0U) << "the trace of a run shows no fsync";

  // Under the sanitizers a run is slower and maps much more memory: there
  // every third call is tried, and mmap is left to the plain build.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int stride = 3;
  const std::set<std::string> left_out = {"mmap"};
#else
  constexpr int stride = 1;
  const std::set<std::string> left_out;
#endif
  struct Job {
    std::string call;
    std::string action;
    int when;
  };
  std::vector<Job> jobs;
  for (const auto& [call, count] : counts) {
    if (left_out.count(call) != 0) continue;
    for (int when = 1; when <= count; when += stride) {
      for (const char* action : {"signal=SIGKILL", "error=ENOSPC", "error=EIO", "error=EINTR"})
        jobs.push_back({call, action, when});
    }
  }

  std::mutex mutex;
  std::vector<std::string> faults;
  std::atomic<std::size_t> next{0};
  const auto started = std::chrono::steady_clock::now();
  const auto work = [&] {
    const SmallStore store;
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const Job& job = jobs[i];
      store.reset();
      const std::string inject =
          "inject=" + job.call + ":" + job.action + ":when=" + std::to_string(job.when);
      const auto result = orvin_test::run(
          orvin_test::traced({"-e", "trace=" + job.call, "-e", inject}, {"-d", "in"}, store.layout().work()));
      std::string wrong;
      // The dynamic loader itself crashes when its first mmap fails; the
      // program has printed its first line long before it touches the store.
      const bool crashed =
          result.status == 128 + SIGSEGV || result.status == 128 + SIGBUS || result.status == 128 + SIGABRT;
      if (crashed && !result.out.empty())
        wrong += "crashed with status " + std::to_string(result.status) + "; ";
      const bool must_succeed =
          job.action == "error=EINTR" && store_calls::store_only_calls.count(job.call) != 0;
      if (must_succeed && result.status != 0) wrong += "failed: " + result.out;
      wrong += store.check(must_succeed, false);
      // A normal run afterwards finishes the work and leaves no temporary.
      const auto rerun = orvin_test::run({"-d", "in"}, store.layout().work());
      if (rerun.status != 0) wrong += "the rerun failed: " + rerun.out + rerun.err;
      if (const std::string after = store.check(true, true); !after.empty())
        wrong += "after the rerun: " + after;
      if (!wrong.empty()) {
        const std::lock_guard lock(mutex);
        faults.push_back(inject + ": " + wrong);
      }
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2U, 8U);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& thread : threads) thread.join();

  std::cout
      << "[          ] " << jobs.size() << " runs over " << counts.size() << " system calls in "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
      << " s on " << workers << " threads\n";
  std::sort(faults.begin(), faults.end());
  std::string shown;
  for (std::size_t i = 0; i < faults.size() && i < 30; ++i) shown += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:\n" << shown;
}

}  // namespace
