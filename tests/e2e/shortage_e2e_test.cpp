// The program's own shortages (descriptors, memory) while it walks the tree
// are never taken for a tree without files and never pass a folder over: the
// run either stores every line, or fails with the shortage's own text and
// leaves the store as after any failure. Failures of the tree's own (an
// unreadable folder) are still passed over.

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

enum class Shape {
  folders,  // 30 folders of two subfolders each, one file of every row in each
  flat,     // 3,000 data files in one folder
  // 3,000 data files in one folder, then a chain of 80 folders in it with
  // one file of every row at its end: the walker runs out of its folders
  // inside the chain and reads the large listing ahead.
  flat_and_deep,
};

// The data lines by row of a tree of `shape` under work/tree.
std::vector<std::vector<std::string>> make_tree(const StoreLayout& layout, Shape shape) {
  std::vector<std::vector<std::string>> lines(store_rows.size());
  const fs::path tree = layout.work() / "tree";
  std::uint64_t seconds = 1'700'000'000;
  const auto write_every_row = [&](const fs::path& folder) {
    for (std::size_t row = 0; row < store_rows.size(); ++row, ++seconds)
      lines[row].push_back(
          orvin_test::write_data_file(folder, row, seconds, static_cast<unsigned>(seconds % 1000)));
  };
  if (shape == Shape::flat || shape == Shape::flat_and_deep) {
    for (int i = 0; i < 500; ++i) write_every_row(tree);
    if (shape == Shape::flat_and_deep) {
      // Made last, the chain is listed among the first entries (newest
      // first on tmpfs), so that it is walked while most of the listing is
      // still to be read.
      fs::path deep = tree;
      for (int i = 0; i < 80; ++i) deep /= "n" + std::to_string(i);
      write_every_row(deep);
    }
    return lines;
  }
  for (int folder = 0; folder < 30; ++folder) {
    const fs::path top = tree / ("day" + std::to_string(folder));
    write_every_row(top);
    write_every_row(top / "a");
    write_every_row(top / "b");
  }
  return lines;
}

// What a run may come to. Near a descriptor limit the program's own use
// varies with its timing (a thread's ring, a batch on the ring or by plain
// calls), so there it may do either; what it must never do is report no
// files or store less than every line.
enum class Outcome {
  stores,  // every line stored
  fails,   // exactly `failure` after the start line, the store untouched
  either,  // one of the two; a failure ends in `failure`
};

struct Case {
  const char* what;
  Shape shape;
  // Shell commands run before the program (limits, descriptors left open).
  std::string before;
  // strace arguments that fail system calls ("{tree}" stands for the tree's
  // own path); empty: run without strace.
  std::vector<std::string> inject;
  Outcome outcome;
  std::string failure;
};

// Nine descriptors open (0 to 8), whatever the test process left open.
const std::string nine_open =
    "exec 3</dev/null 4</dev/null 5</dev/null 6</dev/null 7</dev/null 8</dev/null; "
    "for fd in $(seq 9 64); do eval \"exec $fd<&-\"; done";

orvin_test::RunResult run_case(const StoreLayout& layout, const Case& c) {
  std::vector<std::string> command;
  if (!c.inject.empty()) {
    command = {orvin_test::strace_path(), "-f", "-qq", "-o", "/dev/null"};
    const std::string tree = fs::canonical(layout.work() / "tree").string();
    for (std::string argument : c.inject) {
      if (const auto at = argument.find("{tree}"); at != std::string::npos) argument.replace(at, 6, tree);
      command.push_back(argument);
    }
  }
  command.push_back(orvin_test::binary_path());
  command.insert(command.end(), {"-d", "tree"});
  orvin_test::RunOptions options;
  options.program = "/bin/bash";
  options.argv0 = "bash";
  options.args = {"-c", c.before + "; exec \"$0\" \"$@\""};
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.cwd = layout.work();
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};
  return orvin_test::run(options);
}

TEST(Shortages, FailWithTheirOwnTextOrStoreEveryLine) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers open descriptors of their own and need memory to report.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  const bool have_strace = !orvin_test::strace_path().empty();
  const std::string emfile = "Too many open files (os error 24)";
  const Case cases[] = {
      // Nine descriptors open: at 12 the walker cannot open a folder below
      // the start.
      {"nine open, limit 12", Shape::folders, nine_open + "; ulimit -n 12", {}, Outcome::fails, emfile},
      {"nine open, limit 13", Shape::folders, nine_open + "; ulimit -n 13", {}, Outcome::either, emfile},
      {"nine open, limit 14", Shape::folders, nine_open + "; ulimit -n 14", {}, Outcome::either, emfile},
      {"nine open, limit 24", Shape::folders, nine_open + "; ulimit -n 24", {}, Outcome::stores, ""},
      // One folder of many files, with the standard streams only.
      {"one folder, limit 5", Shape::flat, "ulimit -n 5", {}, Outcome::either, emfile},
      {"one folder, limit 6", Shape::flat, "ulimit -n 6", {}, Outcome::either, emfile},
      {"one folder, limit 7", Shape::flat, "ulimit -n 7", {}, Outcome::either, emfile},
      {"one folder, limit 16", Shape::flat, "ulimit -n 16", {}, Outcome::stores, ""},
      // Every listing fails for lack of memory: no folder can be listed.
      {"no memory to list",
       Shape::folders,
       "true",
       {"-e", "inject=getdents64:error=ENOMEM"},
       Outcome::fails,
       "Cannot allocate memory (os error 12)"},
      // The first listing of one folder fails for lack of memory: tried
      // again, it works.
      {"no memory once",
       Shape::folders,
       "true",
       {"-P", "{tree}/day3", "-e", "trace=getdents64", "-e", "inject=getdents64:error=ENOMEM:when=1"},
       Outcome::stores,
       ""},
      // A listing read ahead while the walker runs out of its folders (on
      // one processor: one walk) fails for lack of memory after its first
      // part: the run fails with that, never with the folder cut short.
      {"no memory to read a listing ahead",
       Shape::flat_and_deep,
       "taskset -pc 0 $$ >/dev/null",
       {"-P", "{tree}", "-e", "trace=getdents64", "-e", "inject=getdents64:error=ENOMEM:when=2+"},
       Outcome::fails,
       "Cannot allocate memory (os error 12)"},
      // The tree's own failure, not the program's: every folder unreadable
      // is passed over, and no data file is found.
      {"unreadable folders",
       Shape::folders,
       "true",
       {"-e", "inject=getdents64:error=EACCES"},
       Outcome::fails,
       "Error searching files for pattern (.*data01.orvin01): files not found in directory tree"},
  };
  const std::string start_line = "parse data from directory: tree\n";
  std::string all_saved = start_line;
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    all_saved += "save csv data to file: " + StoreLayout::csv_text(row) + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.inject.empty() && !have_strace) continue;
    StoreLayout layout;
    const auto lines = make_tree(layout, c.shape);
    // Old contents that any rewrite would change.
    const std::string old_text = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6\n1;old line";
    for (std::size_t row = 0; row < store_rows.size(); ++row)
      orvin_test::write_file(layout.csv(row), old_text);
    const orvin_test::RunResult result = run_case(layout, c);

    const bool stored = result.status == 0;
    if (c.outcome == Outcome::stores || (c.outcome == Outcome::either && stored)) {
      EXPECT_EQ(result, (orvin_test::RunResult{all_saved, "", 0}));
    } else if (c.outcome == Outcome::fails) {
      EXPECT_EQ(result, (orvin_test::RunResult{start_line + c.failure + "\n", "", 1}));
    } else {
      // The shortage's text, alone or in a failure text that names where it
      // was met ("Error opening data file ...", "Error write data to csv
      // file ..."), after at most row 1's save line.
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, "");
      EXPECT_TRUE(result.out.starts_with(start_line)) << result.out;
      EXPECT_TRUE(result.out.ends_with(c.failure + "\n")) << result.out;
      EXPECT_LE(std::count(result.out.begin(), result.out.end(), '\n'), 3) << result.out;
    }
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      std::vector<std::string> all = lines[row];
      all.push_back("1;old line");
      // Every failure here is row 1's: no CSV file is written.
      EXPECT_EQ(orvin_test::read_file(layout.csv(row)), stored ? orvin_test::csv_text_of(all) : old_text)
          << "row " << row;
    }
    EXPECT_EQ(orvin_test::names_in(layout.store()).size(), store_rows.size()) << "no temporary file is left";
  }
}

}  // namespace
