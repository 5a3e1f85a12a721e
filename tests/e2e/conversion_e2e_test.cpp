// Directory mode run as a user runs it: the program in work/, the store in
// data/orvin/ beside it, data files under in/.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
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
using orvin_test::bytes;
using orvin_test::progress_of;
using orvin_test::RunResult;
using orvin_test::saved_line;

using orvin_test::store_rows;
constexpr std::string_view header = orvin_test::csv_header;

// The store's file names, as a list to compare folder listings with.
std::set<std::string> csv_names() {
  std::set<std::string> names;
  for (const auto& row : store_rows) names.emplace(row.csv);
  return names;
}

// Six floats 1.5, 1, 0, 0, 0, 10 and six 16-bit integers 1 to 6.
const std::string floats =
    bytes("00 00 c0 3f  00 00 80 3f  00 00 00 00  00 00 00 00  00 00 00 00  00 00 20 41");
const std::string integers = bytes("01 00  02 00  03 00  04 00  05 00  06 00");

std::string csv_text(const std::vector<std::string>& lines) {
  std::string text(header);
  for (const auto& line : lines) text += "\n" + line;
  return text;
}

struct FileState {
  std::string content;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  bool exists = false;
  friend bool operator==(const FileState&, const FileState&) = default;
};

class Store : public testing::Test {
 public:
  const fs::path& root() const { return layout_.root(); }
  fs::path csv(std::size_t row) const { return layout_.csv(row); }
  void put(std::string_view relative, std::string_view content) const {
    orvin_test::write_file(root() / relative, content);
  }
  RunResult run(std::vector<std::string> args) const {
    return orvin_test::run(std::move(args), layout_.work());
  }

  FileState state(const fs::path& path) const {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return {};
    return {orvin_test::read_file(path), status.st_ino,
            std::int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec, true};
  }
  std::vector<FileState> store_state() const {
    std::vector<FileState> states;
    for (std::size_t i = 0; i < 6; ++i) states.push_back(state(csv(i)));
    return states;
  }
  std::set<std::string> store_listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root() / "data/orvin"))
      names.insert(entry.path().filename());
    return names;
  }

  // One data file per row under in/, the six CSV files holding only a
  // header with a CR LF line end, so that a rewrite always shows.
  void one_file_per_row() const {
    const char* names[] = {"1700000000.005.xxxdata01.orvin01", "1700000000.005.xxxdata02.orvin01",
                           "1700000000.005.xxxdata06.orvin01", "1700000000.005.xxxdata01.orvin02",
                           "1700000000.005.xxxdata02.orvin02", "1700000000.005.xxxdata06.orvin02"};
    for (std::size_t i = 0; i < 6; ++i) {
      put(std::string("in/sub") + std::to_string(i) + "/" + names[i], i % 3 == 1 ? integers : floats);
      put(("data/orvin/" + std::string(store_rows[i].csv)), std::string(header) + "\r\n");
    }
  }
  static std::string line_of(std::size_t row) {
    return row % 3 == 1 ? "1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6"
                        : "1700000000;14.11.2023 22:13:20.05;1.5;1;0;0;0;10";
  }

  const orvin_test::StoreLayout layout_;
};

TEST_F(Store, FullRunMergesSortsAndRewrites) {
  const std::string t1 = "1700000000;14.11.2023 22:13:20.05;1.5;1;0;0;0;10";
  const std::string t1_late = "1700000060;14.11.2023 22:14:20.123;1.5;1;0;0;0;10";
  put("in/day1/1700000000.005.xxxdata01.orvin01", floats);
  put("in/day2/1700000000.005.xxxdata01.orvin01", floats);  // the same sample twice
  put("in/day2/deep/er/1700000060.123.xxxdata01.orvin01", floats);
  put("in/1700000000.000.xxxdata02.orvin01", integers + "extra bytes");
  put("in/day1/1700000001.050.xxxdata06.orvin01", floats);
  put("in/day1/1700000000.005.xxxdata01.orvin02", floats);
  put("in/day2/1700000000.005.xxxdata02.orvin02", integers);
  put("in/day2/1700000000.005.xxxdata06.orvin02", floats);
  put("in/notes.txt", "not a data file");

  put("data/orvin/orvin01_data_T.csv", std::string(header) + "\r\n1600000000;old\r\n\r\n" + t1 + "\r\n");
  put("data/orvin/orvin01_data_P.csv", "");
  put("data/orvin/orvin01_data_TSET.csv", std::string(header) + "\n9;x\n10;y\n");
  put("data/orvin/orvin02_data_T.csv", std::string(header));
  // Its first line is a data line, not a header: it is kept.
  put("data/orvin/orvin02_data_P.csv", "1;first data line");
  // Already holds exactly what the run brings: left alone.
  put("data/orvin/orvin02_data_TSET.csv", csv_text({t1}));
  const FileState untouched = state(csv(5));

  EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({"", "1600000000;old", t1, t1_late}));
  EXPECT_EQ(orvin_test::read_file(csv(1)), csv_text({"1700000000;14.11.2023 22:13:20.00;1;2;3;4;5;6"}));
  EXPECT_EQ(orvin_test::read_file(csv(2)),
            csv_text({"10;y", "1700000001;14.11.2023 22:13:21.50;1.5;1;0;0;0;10", "9;x"}));
  EXPECT_EQ(orvin_test::read_file(csv(3)), csv_text({t1}));
  EXPECT_EQ(orvin_test::read_file(csv(4)),
            csv_text({"1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6", "1;first data line"}));
  EXPECT_EQ(state(csv(5)), untouched);
  EXPECT_EQ(store_listing(), csv_names());
}

TEST_F(Store, LinesOfOneSecondAreStoredInByteOrder) {
  // The sub-second part is two or three digits long: byte order puts
  // ".100;" before ".10;", whatever the numbers, in a new file, in a merge
  // into lines stored as this program writes them, and in a file of another
  // form.
  const auto line_at = [](std::string_view part) {
    return "1700000000;14.11.2023 22:13:20." + std::string(part) + ";1.5;1;0;0;0;10";
  };
  const std::vector<std::string> in_order = {line_at("00"),  line_at("01"),  line_at("05"),  line_at("100"),
                                             line_at("10"),  line_at("123"), line_at("500"), line_at("50"),
                                             line_at("999"), line_at("99")};
  const std::vector<std::string> stored = {in_order[1], in_order[4], in_order[6], in_order[9]};
  const struct {
    std::string what;
    std::string before;  // row 1's CSV file
  } cases[] = {
      {"new file", ""},
      {"merged into stored lines", csv_text(stored)},
      {"merged into a file with CR LF line ends", std::string(header) + "\r\n" + stored[3] + "\r\n" +
                                                      stored[0] + "\r\n" + stored[2] + "\r\n" + stored[1] +
                                                      "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root() / "in");
    one_file_per_row();  // brings the line of .005
    for (const char* mks : {"000", "001", "010", "050", "099", "100", "123", "500", "999"})
      put("in/s/1700000000." + std::string(mks) + ".xxxdata01.orvin01", floats);
    put("data/orvin/orvin01_data_T.csv", c.before);
    EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));
    EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text(in_order));
  }
}

TEST_F(Store, SecondRunLeavesEveryFileAsItWas) {
  one_file_per_row();
  put("in/other/1700000000.005.xxxdata01.orvin01", floats);
  const RunResult first = run({"-d", "../in/"});
  ASSERT_EQ(first.status, 0) << first.out;
  const auto after_first = store_state();
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(after_first[i].content, csv_text({line_of(i)}));
  EXPECT_EQ(run({"-d", "../in/"}), first);
  EXPECT_EQ(store_state(), after_first);
}

TEST_F(Store, ShowPrintsEachRowsTable) {
  one_file_per_row();
  put("data/orvin/orvin01_data_T.csv", std::string(header) + "\nno separator\n\n5;a;b");
  std::string expected = "parse data from directory: ../in\n";
  for (std::size_t i = 0; i < 6; ++i) {
    expected +=
        std::string(store_rows[i].title) + "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n";
    if (i == 0) {
      expected += "\n1700000000\t14.11.2023 22:13:20.05\t1.5\t1\t0\t0\t0\t10\n5\ta\tb\nno separator\n";
    } else {
      std::string line = line_of(i);
      std::replace(line.begin(), line.end(), ';', '\t');
      expected += line + "\n";
    }
    expected += saved_line(i);
  }
  EXPECT_EQ(run({"-d", "../in", "-s"}), (RunResult{expected, "", 0}));
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({"", line_of(0), "5;a;b", "no separator"}));
}

TEST_F(Store, ShowPrintsATableLargerThanOneWriteWhole) {
  one_file_per_row();
  std::string text(header);
  std::string table;
  for (int i = 0; i < 4000; ++i) {
    const std::string line = std::to_string(1600000000 + i) + ";old;" + std::string(20, 'x');
    text += "\n" + line;
    table += std::to_string(1600000000 + i) + "\told\t" + std::string(20, 'x') + "\n";
  }
  put("data/orvin/orvin01_data_T.csv", text);
  const RunResult result = run({"-d", "../in", "-s"});
  ASSERT_EQ(result.status, 0) << result.out;
  std::string first_row =
      std::string(store_rows[0].title) + "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n" + table;
  std::string line = line_of(0);
  std::replace(line.begin(), line.end(), ';', '\t');
  first_row += line + "\n" + saved_line(0);
  EXPECT_EQ(result.out.substr(0, result.out.find(store_rows[1].title)),
            "parse data from directory: ../in\n" + first_row);
}

TEST_F(Store, FirstFailureEndsTheRun) {
  const struct {
    std::string name;
    std::function<void(const Store&)> setup;
    std::string directory;
    std::string failure;
    std::size_t rewritten;  // rows before the failing one
  } cases[] = {
      {"missing directory", [](const Store&) {}, "../nope",
       "Error searching files for pattern (.*data01.orvin01): files not found in directory ../nope", 0},
      {"missing csv file", [](const Store& s) { fs::remove(s.csv(2)); }, "../in",
       "No such file or directory (os error 2)", 2},
      {"csv path is a directory",
       [](const Store& s) {
         fs::remove(s.csv(1));
         fs::create_directory(s.csv(1));
       },
       "../in", "Is a directory (os error 21)", 1},
      {"csv file not utf-8", [](const Store& s) { s.put("data/orvin/orvin01_data_T.csv", "\xff\xfe"); },
       "../in", "stream did not contain valid UTF-8", 0},
      {"no files for row 3",
       [](const Store& s) {
         for (int i = 2; i < 6; ++i) fs::remove_all(s.root() / ("in/sub" + std::to_string(i)));
       },
       "../in", "Error searching files for pattern (.*data06.orvin01): files not found in directory ../in",
       2},
      {"short data file",
       [](const Store& s) { s.put("in/a/b/1700000009.005.xxxdata01.orvin02", floats.substr(0, 23)); },
       "../in", "Error parsing file: failed parsing float32 data: failed to fill whole buffer", 3},
      {"directory named like a data file",
       [](const Store& s) { fs::create_directories(s.root() / "in/a/1700000002.005.xxxdata02.orvin02"); },
       "../in",
       "Error reading data file ../in/a/1700000002.005.xxxdata02.orvin02: Is a directory (os error 21)", 4},
      // A start that is itself a data file is the one file found.
      {"start is a data file", [](const Store&) {}, "../in/sub0/1700000000.005.xxxdata01.orvin01",
       "Error searching files for pattern (.*data02.orvin01): files not found in directory "
       "../in/sub0/1700000000.005.xxxdata01.orvin01",
       1},
      {"badly named data file", [](const Store& s) { s.put("in/x/bad_data01_orvin01", floats); }, "../in",
       "Error parsing filename ../in/x/bad_data01_orvin01: unsupported file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "in");
    fs::remove_all(root() / "data/orvin");
    fs::create_directories(root() / "data/orvin");
    one_file_per_row();
    c.setup(*this);
    const auto before = store_state();
    const std::string out = progress_of(c.directory, c.rewritten) + c.failure + "\n";
    EXPECT_EQ(run({"-d", c.directory}), (RunResult{out, "", 1}));
    const auto after = store_state();
    for (std::size_t i = 0; i < 6; ++i) {
      if (i < c.rewritten) {
        EXPECT_EQ(after[i].content, csv_text({line_of(i)})) << i;
      } else {
        EXPECT_EQ(after[i], before[i]) << i;
      }
    }
  }
}

TEST_F(Store, FailedWriteLeavesTheFileAndLaterRows) {
  one_file_per_row();
  // Row 2's file outgrows a 512-byte limit on file size; row 1's does not.
  std::string big(header);
  for (int i = 10; i < 30; ++i) big += "\nz" + std::to_string(i) + std::string(40, 'x');
  put("data/orvin/orvin01_data_P.csv", big);
  const auto before = store_state();
  orvin_test::RunOptions options;
  options.program = "/bin/sh";
  options.argv0 = "sh";
  options.args = {
      "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", orvin_test::binary_path(), "-d", "../in", "-s"};
  options.cwd = layout_.work();
  std::string expected = "parse data from directory: ../in\n" + std::string(store_rows[0].title) +
                         "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n"
                         "1700000000\t14.11.2023 22:13:20.05\t1.5\t1\t0\t0\t0\t10\n" +
                         saved_line(0) + std::string(store_rows[1].title) +
                         "\ntimestamp_sec\ttimestamp\tch1\tch2\tch3\tch4\tch5\tch6\n";
  expected += "1700000000\t14.11.2023 22:13:20.05\t1\t2\t3\t4\t5\t6\n";
  for (int i = 10; i < 30; ++i) expected.append("z").append(std::to_string(i)).append(40, 'x').append("\n");
  expected += saved_line(1) +
              "Error write data to csv file ../data/orvin/orvin01_data_P.csv: File too large (os error 27)\n";
  EXPECT_EQ(orvin_test::run(options), (RunResult{expected, "", 1}));
  const auto after = store_state();
  EXPECT_EQ(after[0].content, csv_text({line_of(0)}));
  for (std::size_t i = 1; i < 6; ++i) EXPECT_EQ(after[i], before[i]) << i;
  EXPECT_EQ(store_listing(), csv_names());
}

TEST_F(Store, ReadOnlyStoreFolderFailsTheWrite) {
  if (!orvin_test::permissions_apply()) GTEST_SKIP() << orvin_test::permissions_do_not_apply;
  one_file_per_row();
  const auto before = store_state();
  fs::permissions(root() / "data/orvin", fs::perms::owner_read | fs::perms::owner_exec);
  orvin_test::give_to_nobody(root());
  orvin_test::RunOptions options;
  options.args = {"-d", "../in"};
  options.cwd = layout_.work();
  options.as_nobody = true;
  const RunResult result = orvin_test::run(options);
  fs::permissions(root() / "data/orvin", fs::perms::owner_all);
  EXPECT_EQ(result,
            (RunResult{"parse data from directory: ../in\n" + saved_line(0) +
                           "Error write data to csv file ../data/orvin/orvin01_data_T.csv: Permission "
                           "denied (os error 13)\n",
                       "", 1}));
  EXPECT_EQ(store_state(), before);
}

TEST_F(Store, RewriteKeepsTheFilesOwner) {
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "only root can give a file to another owner: " << orvin_test::no_root_powers_reason();
  one_file_per_row();
  ASSERT_EQ(::chown(csv(0).c_str(), 65534, 65534), 0);
  ASSERT_EQ(run({"-d", "../in"}).status, 0);
  struct stat status;
  ASSERT_EQ(::stat(csv(0).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534U);
  EXPECT_EQ(status.st_gid, 65534U);
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
}

TEST_F(Store, RewriteKeepsSpecialModeBitsAndEachOwnerPart) {
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "only root can give a file to another owner: " << orvin_test::no_root_powers_reason();
  const struct {
    uid_t user;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {0, 65534, 02640},      // only the group differs; setgid
      {65534, 0, 01604},      // only the user differs; sticky
      {65534, 65534, 06755},  // both; setuid and setgid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.user << ":" << c.group << " " << std::oct << c.mode);
    one_file_per_row();
    ASSERT_EQ(::chown(csv(0).c_str(), c.user, c.group), 0);
    ASSERT_EQ(::chmod(csv(0).c_str(), c.mode), 0);
    ASSERT_EQ(run({"-d", "../in"}).status, 0);
    struct stat status;
    ASSERT_EQ(::stat(csv(0).c_str(), &status), 0);
    EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
    EXPECT_EQ(status.st_uid, c.user);
    EXPECT_EQ(status.st_gid, c.group);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
  }
}

TEST_F(Store, FileWithoutItsExactHeaderIsRewrittenThoughNoLineIsNew) {
  // Every data line is already there; only the header is missing or not as
  // this program writes it, so the file must still be written anew.
  const std::string line = line_of(0);
  const std::string texts[] = {
      line,                                                // no header: the first line is a stored data line
      std::string(header) + "\r\n" + line,                 // a CR LF line end
      std::string(header) + "\n" + line + "\n",            // a line feed at the end
      std::string(header) + "\r\n" + line + "\r\n",        // both
      std::string(header) + "\r",                          // a header ended by a CR alone, no line after it
      "\xEF\xBB\xBF" + std::string(header) + "\n" + line,  // a byte order mark before the header
      "\xEF\xBB\xBF" + std::string(header) + "\r\n" + line,  // the same with a CR LF line end
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    one_file_per_row();
    put("data/orvin/orvin01_data_T.csv", text);
    EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));
    EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line}));
  }
}

TEST_F(Store, FirstBadDataFileInWalkOrderIsReported) {
  // Several bad data files of one row in one folder, one of them a folder
  // named like a data file: the run reports the one the folder's listing
  // gives first, whichever row it is.
  for (const std::size_t row : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(row);
    fs::remove_all(root() / "in");
    one_file_per_row();
    const std::string suffix =
        ".005.xxxdata" + std::string(store_rows[row].type) + "." + std::string(store_rows[row].unit);
    const std::string bad[] = {"17000000a0", "17000000b0", "17000000c0", "17000000d0", "17000000e0"};
    for (std::size_t i = 0; i + 1 < std::size(bad); ++i) put("in/x/" + bad[i] + suffix, floats);
    fs::create_directories(root() / "in/x" / ("1700000001" + suffix));  // well named, but a folder
    std::string first;
    DIR* listing = ::opendir((root() / "in/x").c_str());
    ASSERT_NE(listing, nullptr);
    for (const dirent* entry = ::readdir(listing); entry != nullptr && first.empty();
         entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") first = name;
    }
    ::closedir(listing);
    const std::string path = "../in/x/" + first;
    const std::string failure =
        first.starts_with("1700000001")
            ? "Error reading data file " + path + ": Is a directory (os error 21)"
            : "Error parsing filename " + path +
                  ": expected digits in timestamp sec part (invalid digit found in string)";
    EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in", row) + failure + "\n", "", 1}));
  }
}

TEST_F(Store, RenameIsFollowedByASyncOfTheFolder) {
  // Only a system-call trace shows it: the new file's name is durable once
  // the folder that holds it is synced after the rename.
  if (orvin_test::strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  one_file_per_row();
  const fs::path trace = root() / "trace";
  auto options = orvin_test::traced({"-y", "-e", "trace=rename,renameat,renameat2,fsync,fdatasync"},
                                    {"-d", "../in"}, layout_.work());
  options.args[3] = trace.string();
  const RunResult result = orvin_test::run(options);
  if (result.status != 0 && result.out.empty()) GTEST_SKIP() << "strace cannot trace here: " << result.err;
  ASSERT_EQ(result, (RunResult{progress_of("../in"), "", 0}));
  // "1234  fsync(5</tmp/.../data/orvin>) = 0": the folder, by its real path.
  const std::string folder = fs::canonical(root() / "data/orvin").string();
  // Every new file is synced before its rename, and every rename is
  // followed, sooner or later, by a sync of the folder.
  std::size_t temps_synced = 0;
  std::size_t renames = 0;
  bool rename_pending = false;
  std::istringstream lines(orvin_test::read_file(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sync(") != std::string::npos && line.find("/.orvin0") != std::string::npos &&
        line.find(".tmp>)") != std::string::npos) {
      ++temps_synced;
    } else if (line.find("rename") != std::string::npos && line.find(".orvin0") != std::string::npos &&
               line.ends_with("= 0")) {
      ++renames;
      rename_pending = true;
    } else if (line.find("sync(") != std::string::npos &&
               line.find("<" + folder + ">)") != std::string::npos) {
      rename_pending = false;
    }
  }
  EXPECT_EQ(renames, 6u) << orvin_test::read_file(trace);
  EXPECT_EQ(temps_synced, 6u) << orvin_test::read_file(trace);
  EXPECT_FALSE(rename_pending) << orvin_test::read_file(trace);

  // A file system that cannot sync a folder (EINVAL) fails no row: the
  // second fsync of a run is row 1's folder.
  one_file_per_row();
  EXPECT_EQ(
      orvin_test::run(orvin_test::traced({"-e", "trace=fsync", "-e", "inject=fsync:error=EINVAL:when=2"},
                                         {"-d", "../in"}, layout_.work())),
      (RunResult{progress_of("../in"), "", 0}));
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
}

TEST_F(Store, SymbolicLinks) {
  one_file_per_row();
  const std::string linked = "1700000007;14.11.2023 22:13:27.05;1.5;1;0;0;0;10";
  put("other/1700000005.005.xxxdata01.orvin01", floats);
  put("other/data.bin", floats);
  // A link to a folder is not entered; a link named like a data file is an
  // entry and is read through.
  fs::create_directory_symlink("../other", root() / "in/linked-folder");
  fs::create_symlink("../other/data.bin", root() / "in/1700000007.005.xxxdata01.orvin01");
  // The row 1 CSV file is a link into another folder: the link stays.
  put("real/T.csv", std::string(header) + "\r\n");
  fs::remove(csv(0));
  fs::create_symlink("../../real/T.csv", csv(0));
  fs::create_directory_symlink("in", root() / "in-link");
  EXPECT_EQ(run({"-d", "../in-link"}), (RunResult{progress_of("../in-link"), "", 0}));
  EXPECT_TRUE(fs::is_symlink(csv(0)));
  EXPECT_EQ(orvin_test::read_file(root() / "real/T.csv"), csv_text({line_of(0), linked}));
  EXPECT_EQ(std::distance(fs::directory_iterator(root() / "real"), {}), 1);
  EXPECT_EQ(orvin_test::read_file(csv(1)), csv_text({line_of(1)}));
}

TEST_F(Store, RowsWhosePathsLeadToOneFileAreStoredOneAfterTheOther) {
  // Row 4's path leads to row 1's file. Each row reads the file at its
  // turn, so row 4 merges into what row 1 wrote (through a symbolic link),
  // or into the old version that a hard link keeps once row 1's rename has
  // replaced the name. On more than one CPU the rows are made ahead side by
  // side, but not a row whose file an earlier row's path leads to: with
  // the tables shown, the output is the one-CPU output byte for byte.
  // Row 4's own line, apart from row 1's.
  const std::string row_4_line = "1700000009;14.11.2023 22:13:29.05;1.5;1;0;0;0;10";
  const struct {
    const char* name;
    bool symbolic;
    std::vector<std::string> row_1;  // row 1's file's lines after the run
    std::vector<std::string> row_4;  // row 4's path's lines after the run
  } cases[] = {
      {"symbolic link",
       true,
       {"1600000000;old", line_of(0), row_4_line},
       {"1600000000;old", line_of(0), row_4_line}},
      {"hard link", false, {"1600000000;old", line_of(0)}, {"1600000000;old", line_of(3), row_4_line}},
  };
  for (const auto& c : cases) {
    std::optional<RunResult> one_cpu;
    for (const bool pinned : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pinned ? ", one CPU" : ", all CPUs"));
      one_file_per_row();
      put("in/sub3/1700000009.005.xxxdata01.orvin02", floats);
      for (std::size_t row = 0; row < store_rows.size(); ++row)
        put("data/orvin/" + std::string(store_rows[row].csv), std::string(header) + "\n1600000000;old");
      fs::remove(csv(3));
      if (c.symbolic)
        fs::create_symlink(store_rows[0].csv, csv(3));
      else
        fs::create_hard_link(csv(0), csv(3));
      orvin_test::RunOptions options;
      options.cwd = root() / "work";
      options.args = {"-d", "../in", "-s"};
      if (pinned) options = orvin_test::on_cpus(std::move(options), "0");
      const RunResult result = orvin_test::run(options);
      EXPECT_EQ(result.status, 0) << result.out << result.err;
      if (one_cpu)
        EXPECT_EQ(result, *one_cpu);
      else
        one_cpu = result;
      EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text(c.row_1));
      EXPECT_EQ(orvin_test::read_file(csv(3)), csv_text(c.row_4));
      EXPECT_EQ(fs::is_symlink(csv(3)), c.symbolic);
      fs::remove_all(root() / "in");
    }
  }
}

TEST_F(Store, NamesThatAreNotUtf8ArePassedOver) {
  one_file_per_row();
  put("in/bad\xff/1700000003.005.xxxdata01.orvin01", floats);
  put("in/\xff"
      "1700000000.005.xxxdata01.orvin01",
      floats);  // would fail to decode if taken
  EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
}

TEST_F(Store, StaleTemporaryFilesAreRemoved) {
  one_file_per_row();
  put("data/orvin/.orvin01_data_T.csv.Ab12Cd.tmp", "left by a killed run");
  put("data/orvin/.orvin02_data_P.csv.zzzzzz.tmp", "left by a killed run");
  put("data/orvin/.orvin01_data_T.csv.keep.tmp", "not ours");
  put("data/orvin/notes.tmp", "not ours");
  put("data/orvin/.orvin01_data_T.csv.aZ09xy.bak", "a user's copy, as long as a temporary name");
  // Also when the run then fails.
  EXPECT_EQ(run({"-d", "../nope"}).status, 1);
  std::set<std::string> expected = csv_names();
  expected.insert({".orvin01_data_T.csv.keep.tmp", "notes.tmp", ".orvin01_data_T.csv.aZ09xy.bak"});
  EXPECT_EQ(store_listing(), expected);
}

TEST_F(Store, GroupIsKeptWhereTheOwnerCannotBe) {
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "only root can make a file of another owner and a user in its group: "
                 << orvin_test::no_root_powers_reason();
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  one_file_per_row();
  orvin_test::give_to_nobody(root());
  ASSERT_EQ(::chown(csv(0).c_str(), 1234, 4000), 0);
  ASSERT_EQ(::chmod(csv(0).c_str(), 0664), 0);
  // A user who is not the file's owner but a member of its group.
  orvin_test::RunOptions options;
  options.program = "/usr/bin/setpriv";
  options.argv0 = "setpriv";
  options.args = {
      "--reuid=65534", "--regid=65534", "--groups=4000", "--", orvin_test::binary_path_for_any_user(), "-d",
      "../in"};
  options.cwd = layout_.work();
  EXPECT_EQ(orvin_test::run(options), (RunResult{progress_of("../in"), "", 0}));
  struct stat status;
  ASSERT_EQ(::stat(csv(0).c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, orvin_test::nobody_id);
  EXPECT_EQ(status.st_gid, 4000U);
  EXPECT_EQ(status.st_mode & 07777, 0664U);
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
}

TEST_F(Store, AclAndUserAttributesAreKept) {
  one_file_per_row();
  const std::string note = "kept across rewrites";
  if (::setxattr(csv(0).c_str(), "user.note", note.data(), note.size(), 0) != 0)
    GTEST_SKIP() << "this file system has no user extended attributes: " << std::strerror(errno);
  orvin_test::RunOptions setfacl;
  setfacl.program = "/usr/bin/setfacl";
  setfacl.argv0 = "setfacl";
  setfacl.args = {"-m", "u:1234:rw,g::r,m::rw", csv(0).string()};
  if (::access(setfacl.program.c_str(), X_OK) != 0 || orvin_test::run(setfacl).status != 0)
    GTEST_SKIP() << "setfacl is not installed or this file system has no ACLs";
  const auto acl_of = [](const fs::path& path) {
    std::string value(256, '\0');
    const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return value;
  };
  const std::string acl = acl_of(csv(0));
  ASSERT_FALSE(acl.empty());
  struct stat before;
  ASSERT_EQ(::stat(csv(0).c_str(), &before), 0);

  EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
  struct stat after;
  ASSERT_EQ(::stat(csv(0).c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(acl_of(csv(0)), acl);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);  // the mask, not the group's bits
  std::string value(64, '\0');
  const ssize_t size = ::getxattr(csv(0).c_str(), "user.note", value.data(), value.size());
  value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
  EXPECT_EQ(value, note);
}

TEST_F(Store, FolderThatCannotBeOpenedForItsSyncChangesNothing) {
  // Write and search but not read: the temporary file could be made and
  // renamed, but the folder could not be synced after it.
  if (!orvin_test::permissions_apply()) GTEST_SKIP() << orvin_test::permissions_do_not_apply;
  one_file_per_row();
  const auto before = store_state();
  orvin_test::give_to_nobody(root());
  fs::permissions(root() / "data/orvin", fs::perms::owner_write | fs::perms::owner_exec |
                                             fs::perms::group_write | fs::perms::group_exec |
                                             fs::perms::others_write | fs::perms::others_exec);
  orvin_test::RunOptions options;
  options.args = {"-d", "../in"};
  options.cwd = layout_.work();
  options.as_nobody = true;
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(orvin_test::run(options),
              (RunResult{"parse data from directory: ../in\n" + saved_line(0) +
                             "Error write data to csv file ../data/orvin/orvin01_data_T.csv: Permission "
                             "denied (os error 13)\n",
                         "", 1}));
  }
  fs::permissions(root() / "data/orvin", fs::perms::owner_all);
  EXPECT_EQ(store_state(), before);
  EXPECT_EQ(store_listing(), csv_names());
}

TEST_F(Store, FailedFolderSyncAfterTheRenameIsReportedAndSyncedAgain) {
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot fail the folder sync";
  one_file_per_row();
  // The second fsync of a run is row 1's folder, after its rename.
  const auto failed = orvin_test::run(orvin_test::traced(
      {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"}, {"-d", "../in"}, layout_.work()));
  EXPECT_EQ(failed, (RunResult{"parse data from directory: ../in\n" + saved_line(0) +
                                   "Error write data to csv file ../data/orvin/orvin01_data_T.csv: "
                                   "Input/output error (os error 5)\n",
                               "", 1}));
  // The file holds its new content, as the manual page says.
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
  EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));

  // A run that writes nothing still syncs the files' folder, once.
  const fs::path trace = root() / "trace";
  auto options = orvin_test::traced({"-e", "trace=fsync"}, {"-d", "../in"}, layout_.work());
  options.args[3] = trace.string();
  const auto unchanged = store_state();
  EXPECT_EQ(orvin_test::run(options).status, 0);
  EXPECT_EQ(store_state(), unchanged);
  const std::string calls = orvin_test::read_file(trace);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

TEST_F(Store, StaleTemporaryFilesBesideALinkedTargetAreRemoved) {
  one_file_per_row();
  put("real/T.csv", std::string(header) + "\r\n");
  fs::remove(csv(0));
  fs::create_symlink("../../real/T.csv", csv(0));
  put("real/.T.csv.Ab12Cd.tmp", "left by a killed run");
  put("real/.orvin01_data_T.csv.Ab12Cd.tmp", "not the name of a file here");
  put("real/.T.csv.keep.tmp", "not ours");
  EXPECT_EQ(run({"-d", "../nope"}).status, 1);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(root() / "real")) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"T.csv", ".orvin01_data_T.csv.Ab12Cd.tmp", ".T.csv.keep.tmp"}));
}

TEST_F(Store, SecondRunWaitsForTheLock) {
  // Behind another run's lock, and behind any other lock on the folder, a
  // shared one included.
  const struct {
    const char* name;
    int operation;
  } cases[] = {{"exclusive", LOCK_EX}, {"shared", LOCK_SH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    one_file_per_row();
    const int folder = ::open((root() / "data/orvin").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, c.operation), 0);
    std::atomic<bool> done = false;
    RunResult result;
    std::thread runner([&] {
      result = run({"-d", "../in"});
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    EXPECT_EQ(orvin_test::read_file(csv(0)), std::string(header) + "\r\n");
    ::close(folder);
    runner.join();
    EXPECT_EQ(result, (RunResult{progress_of("../in"), "", 0}));
  }
}

TEST_F(Store, ALockThatCannotBeTakenEndsTheRunBeforeAnyFileIsTouched) {
  // No run goes on unlocked without saying so; an interrupted flock is made
  // again.
  if (orvin_test::strace_path().empty()) GTEST_SKIP() << "strace is not installed: cannot fail the flock";
  const struct {
    std::string error;
    RunResult result;
  } cases[] = {
      {"EIO", {"Error locking store folder ../data/orvin/: Input/output error (os error 5)\n", "", 1}},
      {"ENOLCK", {"Error locking store folder ../data/orvin/: No locks available (os error 37)\n", "", 1}},
      {"EINTR", {progress_of("../in"), "", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    one_file_per_row();
    put("data/orvin/.orvin01_data_T.csv.Ab12Cd.tmp", "left by a killed run");
    const auto before = store_state();
    const auto result = orvin_test::run(
        orvin_test::traced({"-e", "trace=flock", "-e", "inject=flock:error=" + c.error + ":when=1"},
                           {"-d", "../in"}, layout_.work()));
    EXPECT_EQ(result, c.result);
    if (c.result.status != 0) {
      EXPECT_EQ(store_state(), before);
      EXPECT_TRUE(fs::exists(root() / "data/orvin/.orvin01_data_T.csv.Ab12Cd.tmp"));
    } else {
      EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
      EXPECT_EQ(store_listing(), csv_names());
    }
    fs::remove(root() / "data/orvin/.orvin01_data_T.csv.Ab12Cd.tmp");
  }
}

TEST_F(Store, LinkPlantedInASharedStoreFolderIsNotFollowed) {
  // In a folder that everyone may write to and that has the sticky bit, a
  // link of another user at a CSV path may point anywhere: it is not
  // followed, and nothing outside the store changes. Links of this user or
  // of the folder's owner, and links in other folders, are followed; a hard
  // link is a file like any other.
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "giving a link to another user needs root's powers: "
                 << orvin_test::no_root_powers_reason();
  const std::string outside_text = "not CSV text, outside the store";
  const struct {
    const char* name;
    unsigned folder_mode;
    uid_t link_owner;  // 0: the running user and the folder's owner
    bool followed;
  } cases[] = {
      {"another user's link, sticky world-writable folder", 01777, orvin_test::nobody_id, false},
      {"own link, sticky world-writable folder", 01777, 0, true},
      {"another user's link, world-writable folder", 0777, orvin_test::nobody_id, true},
      {"another user's link, sticky folder of its own", 01755, orvin_test::nobody_id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(root() / "data/orvin", fs::perms::owner_all);
    fs::remove_all(root() / "outside");
    fs::remove(csv(0));
    one_file_per_row();
    put("outside/target", outside_text);
    fs::remove(csv(0));
    fs::create_symlink("../../outside/target", csv(0));
    ASSERT_EQ(::lchown(csv(0).c_str(), c.link_owner, c.link_owner), 0);
    ::chmod((root() / "data/orvin").c_str(), c.folder_mode);
    const auto result = run({"-d", "../in"});
    if (c.followed) {
      // The target is read as the store file it stands for: its first line
      // is a data line, kept.
      EXPECT_EQ(result.status, 0) << result.out;
      EXPECT_EQ(orvin_test::read_file(root() / "outside/target"), csv_text({line_of(0), outside_text}));
    } else {
      EXPECT_EQ(
          result,
          (RunResult{"parse data from directory: ../in\nnot following a symbolic link of another user in "
                     "a world-writable sticky folder\n",
                     "", 1}));
      EXPECT_EQ(orvin_test::read_file(root() / "outside/target"), outside_text);
    }
    EXPECT_TRUE(fs::is_symlink(csv(0)));
  }
  fs::permissions(root() / "data/orvin", fs::perms::owner_all);

  // A hard link to a file outside: the rewrite puts a new file in place of
  // the store's name, and the file outside keeps its content.
  one_file_per_row();
  put("outside/hard", std::string(header) + "\r\n");
  fs::remove(csv(0));
  fs::create_hard_link(root() / "outside/hard", csv(0));
  ::chmod((root() / "data/orvin").c_str(), 01777);
  EXPECT_EQ(run({"-d", "../in"}), (RunResult{progress_of("../in"), "", 0}));
  fs::permissions(root() / "data/orvin", fs::perms::owner_all);
  EXPECT_EQ(orvin_test::read_file(csv(0)), csv_text({line_of(0)}));
  EXPECT_EQ(orvin_test::read_file(root() / "outside/hard"), std::string(header) + "\r\n");
}

TEST_F(Store, LinksOnTheWayToTheStoreFollowTheSameRule) {
  // The rule holds at every folder of a CSV path and at every hop of a
  // link's chain, folders of its target included: with any of these links
  // another user's in a world-writable sticky folder, the run follows none
  // of them and changes nothing; with the same link this user's, it is
  // followed. `secret` is a file of this user's that the links lead to.
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "giving a link to another user needs root's powers: "
                 << orvin_test::no_root_powers_reason();
  const uid_t other = orvin_test::nobody_id;
  const std::string secret_text = "root's own text";
  const auto link = [&](const std::string& target, const std::string& at, uid_t owner) {
    fs::create_symlink(target, root() / at);
    ASSERT_EQ(::lchown((root() / at).c_str(), owner, owner), 0);
  };
  // The six CSV files in theirs/orvin/, row 1's the other user's link to
  // secret: what a user who owns theirs/ may plant.
  const auto their_store = [&] {
    for (std::size_t row = 1; row < 6; ++row)
      put("theirs/orvin/" + std::string(store_rows[row].csv), std::string(header) + "\r\n");
    link("../../secret", "theirs/orvin/orvin01_data_T.csv", other);
    ASSERT_EQ(::chown((root() / "theirs").c_str(), other, other), 0);
    ASSERT_EQ(::chown((root() / "theirs/orvin").c_str(), other, other), 0);
  };
  const struct {
    const char* name;
    std::function<void(uid_t)> plant;  // the link under test, of this owner
    fs::path changed;                  // what a followed run writes
  } cases[] = {
      {"../data, in a sticky world-writable working folder's parent",
       [&](uid_t owner) {
         fs::remove_all(root() / "data");
         their_store();
         link("theirs", "data", owner);
         ::chmod(root().c_str(), 01777);
       },
       "secret"},
      {"../data/orvin, in a sticky world-writable ../data",
       [&](uid_t owner) {
         fs::remove_all(root() / "data/orvin");
         their_store();
         link("../theirs/orvin", "data/orvin", owner);
         ::chmod((root() / "data").c_str(), 01777);
       },
       "secret"},
      {"a folder on the way of row 1's own link",
       [&](uid_t owner) {
         fs::remove(csv(0));
         put("theirs/target.csv", std::string(header) + "\r\n");
         ASSERT_EQ(::chown((root() / "theirs").c_str(), other, other), 0);
         ASSERT_EQ(::chown((root() / "theirs/target.csv").c_str(), other, other), 0);
         fs::create_directory(root() / "pub");
         link("../theirs", "pub/d", owner);
         ::chmod((root() / "pub").c_str(), 01777);
         link("../../pub/d/target.csv", "data/orvin/orvin01_data_T.csv", 0);
       },
       "theirs/target.csv"},
  };
  for (const auto& c : cases) {
    for (const uid_t owner : {other, uid_t{0}}) {
      SCOPED_TRACE(std::string(c.name) + (owner == 0 ? ", this user's link" : ", another user's link"));
      ::chmod(root().c_str(), 0700);
      for (const char* folder : {"data", "data/orvin", "pub", "theirs", "theirs/orvin"})
        ::chmod((root() / folder).c_str(), 0700);
      for (const char* gone : {"data", "theirs", "pub", "secret"}) fs::remove_all(root() / gone);
      one_file_per_row();
      put("secret", secret_text);
      ::chmod((root() / "secret").c_str(), 0600);
      c.plant(owner);
      const std::string before = orvin_test::read_file(root() / c.changed);
      const auto result = run({"-d", "../in", "-s"});
      ::chmod(root().c_str(), 0700);
      if (owner == 0) {
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_NE(orvin_test::read_file(root() / c.changed).find(line_of(0)), std::string::npos)
            << orvin_test::read_file(root() / c.changed);
      } else {
        EXPECT_EQ(result, (RunResult{"parse data from directory: ../in\nnot following a symbolic link of "
                                     "another user in a world-writable sticky folder\n",
                                     "", 1}));
        EXPECT_EQ(orvin_test::read_file(root() / c.changed), before);
        EXPECT_EQ(orvin_test::read_file(root() / "secret"), secret_text);
      }
    }
  }
  ::chmod(root().c_str(), 0700);
  for (const char* folder : {"data", "data/orvin", "pub"}) ::chmod((root() / folder).c_str(), 0700);
}

TEST_F(Store, WithoutStoreFolderTheTextsStayTheSame) {
  fs::remove_all(root() / "data");
  EXPECT_EQ(run({"-d", "../in"}),
            (RunResult{"parse data from directory: ../in\nNo such file or directory (os error 2)\n", "", 1}));
}

}  // namespace
