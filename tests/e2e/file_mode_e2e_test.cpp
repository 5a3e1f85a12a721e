// The program run as a user runs it: file mode, the driver's statuses and
// its start with standard descriptors closed.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

using orvin_test::bytes;
using orvin_test::RunResult;

// Expected on standard output with status 0 when neither a file nor a directory is given. The
// comparison is byte for byte, so this text and the program's must change together.
constexpr std::string_view hint = "Unexpected command. Type --help for more iformation\n";

// GoogleTest builds a new fixture object for each test, so the folder one test adds to its dir_ is
// not in another's.
class FileMode : public testing::Test {
 protected:
  void SetUp() override {
    // Six little-endian 16-bit integers: 01 00 is 1, and so on up to 6. The 005 in the name is
    // expected as .05 in the printed time, while 123 in the next file stays .123.
    orvin_test::write_file(dir_ / "1700000000.005.xxxdata02.orvin01",
                           bytes("01 00 02 00 03 00 04 00 05 00 06 00"));
    // Six little-endian float32 values covering the printing edge cases: 00 00 c0 3f is
    // 0x3fc00000, or 1.5. Then come 1, negative zero, a NaN whose sign bit is set but not printed,
    // infinity, and the smallest subnormal, expected in plain decimals without an exponent.
    orvin_test::write_file(
        dir_ / "day/1700000000.123.xxxdata01.orvin02",
        bytes("00 00 c0 3f  00 00 80 3f  00 00 00 80  00 00 c0 ff  00 00 80 7f  01 00 00 00"));
    // Six bytes hold one whole float32 and half of a second, so decoding runs out of input in the
    // middle of a value.
    orvin_test::write_file(dir_ / "1700000000.005.xxxdata06.orvin01", bytes("00 00 80 3f 00 00"));
  }
  // Running inside dir_ lets the cases use relative names, which the error texts then repeat
  // without the scratch path.
  RunResult run(std::vector<std::string> args) { return orvin_test::run(std::move(args), dir_.path()); }
  orvin_test::ScratchDir dir_;
};

TEST_F(FileMode, PrintsTheLineOrTheFailure) {
  const struct {
    std::vector<std::string> args;
    // Output, error output, status: failures to handle a data file are expected on standard output
    // too, with standard error empty.
    RunResult expected;
  } cases[] = {
      {{"-f", "1700000000.005.xxxdata02.orvin01"},
       {"1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6\n", "", 0}},
      {{"--filename", "day/1700000000.123.xxxdata01.orvin02"},
       {"1700000000;14.11.2023 "
        "22:13:20.123;1.5;1;-0;NaN;inf;0.000000000000000000000000000000000000000000001\n",
        "", 0}},
      {{"-f", "1700000000.005.xxxdata06.orvin01"},
       {"Error parsing file: failed parsing float32 data: failed to fill whole buffer\n", "", 1}},
      {{"-f", "nope/1700000000.005.xxxdata01.orvin01"},
       {"Error opening data file nope/1700000000.005.xxxdata01.orvin01: No such file or directory (os error "
        "2)\n",
        "", 1}},
      {{"-f", "day"}, {"Error parsing filename day: unsupported file\n", "", 1}},
      {{"-f", "1700000000.005.xxxdata03.orvin01"},
       {"Error parsing filename 1700000000.005.xxxdata03.orvin01: parser supports data types: "
        ".data01.orvin01(02), data02.orvin01(02), data06.orvin01(02)\n",
        "", 1}},
      // A file name wins over a directory, which is then not touched.
      {{"-d", "missing-dir", "-s", "-f", "1700000000.005.xxxdata02.orvin01"},
       {"1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6\n", "", 0}},
      {{}, {std::string(hint), "", 0}},
      {{"-s"}, {std::string(hint), "", 0}},
  };
  // The name is judged before the file is opened: "day" exists and data03 does not, yet both must
  // fail on their names.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.expected) << testing::PrintToString(c.args);
  }
}

TEST_F(FileMode, DirectoryNamedLikeADataFileFailsAtReading) {
  // The name is a supported one and Linux lets a directory be opened for reading, so the failure
  // comes only at the first read.
  std::filesystem::create_directory(dir_ / "1700000000.005.xxxdata01.orvin01");
  EXPECT_EQ(
      run({"-f", "1700000000.005.xxxdata01.orvin01"}),
      (RunResult{"Error reading data file 1700000000.005.xxxdata01.orvin01: Is a directory (os error 21)\n",
                 "", 1}));
}

TEST_F(FileMode, StandardOutputFailures) {
  const struct {
    orvin_test::StdoutMode mode;
    // A failed write has its own status, 101 instead of 1, and its text goes to standard error
    // because standard output is what failed.
    RunResult expected;
  } cases[] = {
      // Closed at start: reopened on /dev/null, so the run is a normal one.
      {orvin_test::StdoutMode::closed, {"", "", 0}},
      {orvin_test::StdoutMode::broken_pipe,
       {"", "failed printing to stdout: Broken pipe (os error 32)\n", 101}},
      {orvin_test::StdoutMode::full,
       {"", "failed printing to stdout: No space left on device (os error 28)\n", 101}},
  };
  for (const auto& c : cases) {
    orvin_test::RunOptions options;
    options.args = {"-f", "1700000000.005.xxxdata02.orvin01"};
    options.cwd = dir_.path();
    options.stdout_mode = c.mode;
    EXPECT_EQ(orvin_test::run(options), c.expected) << static_cast<int>(c.mode);
  }
}

TEST(ClosedStandardError, IsOpenedOnDevNullBeforeAnythingElse) {
  // Were descriptor 2 left closed, the first descriptor the run opens (the
  // store folder, a CSV file) would take its number, and whatever writes to
  // standard error would write into it. Seen while the run waits for the
  // store, with its store folder open.
  namespace fs = std::filesystem;
  const orvin_test::StoreLayout layout;
  for (std::size_t row = 0; row < orvin_test::store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000 + row, 5);
  // Must be in place before the child starts, so that the child finds the store held and stays
  // alive long enough to be inspected.
  const orvin_test::OtherRunHoldsTheStore other_run(layout, std::chrono::milliseconds(1000));
  orvin_test::ChildOptions options{{"-d", "tree"}, layout.work(), layout.root() / "stdout"};
  options.err_closed = true;
  const pid_t pid = orvin_test::start_child(options);
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // Links under /proc show resolved paths and are compared as text, so both expected paths are
  // made canonical first.
  const std::string store = fs::canonical(layout.store()).string();
  const fs::path program = fs::canonical(orvin_test::binary_path());
  bool waiting = false;
  // Bounded, so a run that never opens the store ends in a failed assertion instead of a hang; the
  // sleeps add up to about 0.8 s, less than the 1000 ms hold.
  for (int i = 0; i < 400 && !waiting; ++i) {
    std::error_code error;
    // Before its exec the child holds the test's own descriptors.
    if (fs::read_symlink(fds.parent_path() / "exe", error) != program) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      // A descriptor may close between the listing and this read; the error_code overload then
      // returns an empty path, which matches nothing, instead of throwing.
      if (fs::read_symlink(entry.path(), error) == store) waiting = true;
    }
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::error_code error;
  // Read before wait_child, since the process's /proc entry disappears once it is reaped.
  const fs::path on_two = fs::read_symlink(fds / "2", error);
  const int status = orvin_test::wait_child(pid).status;
  // Asserted only after the wait, because a failed ASSERT leaves the test at once and would leave
  // the child unreaped.
  ASSERT_TRUE(waiting) << "the run never opened its store folder";
  EXPECT_EQ(on_two, "/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(orvin_test::read_file(layout.root() / "stdout"), orvin_test::progress_of("tree"));
}

}  // namespace
