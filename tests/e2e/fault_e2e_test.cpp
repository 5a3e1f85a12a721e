// The program under faults: killed at random moments, standard output gone
// in the middle of a run, a full file system, two runs at once on one store,
// and a data file of several GiB. Nothing stored may be lost or left
// half-written.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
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

TEST(FullFileSystem, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs as the store folder";
  StoreLayout layout;
  if (::mount("tmpfs", layout.store().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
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
const std::vector<std::string> swept_calls = {
    "openat", "open",       "newfstatat", "fstat",  "stat",   "lstat",      "statx",     "mmap",
    "flock",  "getdents64", "unlinkat",   "fchown", "fchmod", "flistxattr", "fgetxattr", "fsetxattr",
    "read",   "writev",     "write",      "fsync",  "close",  "rename",     "renameat",  "renameat2"};

// Calls only the store makes: interrupted by a signal (EINTR), each is made
// again, so the run succeeds. (close is the loader's too, which fails on
// EINTR before the program starts.)
const std::set<std::string> store_only_calls = {"flock",     "fchown",    "fchmod",   "flistxattr",
                                                "fgetxattr", "fsetxattr", "unlinkat", "fsync",
                                                "rename",    "renameat",  "renameat2"};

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
                                              std::string_view shell_prefix = {}) {
  orvin_test::RunResult result;
  orvin_test::RunOptions options =
      orvin_test::traced({"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=1500000:when=1"}, {"-d", "in"},
                         store.layout().work());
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

TEST(ConcurrentEdit, AChangeBeforeTheRenameIsMergedAgainAndKept) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  using store_calls::SmallStore;
  const std::string header(orvin_test::csv_header);
  const struct {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::vector<std::string> stored;  // the data lines of row 1's file after the edit
  } cases[] = {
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
      {"truncated", [](const fs::path& csv) { ASSERT_EQ(::truncate(csv.c_str(), 0), 0); }, {}},
      {"replaced by rename",
       [&](const fs::path& csv) {
         orvin_test::write_file(csv.parent_path() / "other", header + "\n5000000000;other");
         fs::rename(csv.parent_path() / "other", csv);
       },
       {"5000000000;other"}},
  };
  check_side_by_side(cases, [&](const auto& c) {
    const SmallStore store;
    const auto result = run_held_at_first_fsync(store, [&] { c.edit(store.layout().csv(0)); });
    std::vector<std::string> expected = c.stored;
    const auto after = orvin_test::data_lines_of(store.after(0));
    expected.push_back(after[1]);  // the new line sorts between the two stored ones
    std::string wrong;
    if (result.status != 0) wrong += "status " + std::to_string(result.status) + " " + result.out;
    if (orvin_test::read_file(store.layout().csv(0)) != orvin_test::csv_text_of(expected))
      wrong += "row 1 holds:\n" + orvin_test::read_file(store.layout().csv(0));
    if (orvin_test::names_in(store.layout().store()) != csv_names()) wrong += "a temporary file is left; ";
    return wrong.empty() ? wrong : c.name + ": " + wrong;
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
      if (rerun.status != 0) wrong += "the rerun failed: " + rerun.out;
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
