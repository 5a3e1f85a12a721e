// The progress line of a directory run whose standard error is a terminal:
// shown while the run is busy, gone at the end, and never on standard
// output, which stays byte for byte what it is without a terminal.

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

using orvin_test::StoreLayout;

std::string expected_stdout() {
  std::string out = "parse data from directory: tree\n";
  for (std::size_t row = 0; row < orvin_test::store_rows.size(); ++row)
    out += "save csv data to file: " + StoreLayout::csv_text(row) + "\n";
  return out;
}

// What a terminal shows in the end: the text after the last "\r" of the last
// line, with the blanks that erased it trimmed.
std::string left_on_screen(const std::string& written) {
  std::string screen = written.substr(written.rfind('\r') == std::string::npos ? 0 : written.rfind('\r') + 1);
  while (!screen.empty() && screen.back() == ' ') screen.pop_back();
  return screen;
}

TEST(ProgressOnATerminal, ShownWhileTheRunWaitsAndGoneAtTheEnd) {
  StoreLayout layout;
  for (std::size_t row = 0; row < orvin_test::store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000 + row, 5);

  // Another run holds the store for 2.5 s: the run waits, busy, well past
  // the second after which its line appears.
  const int lock_fd = ::open(layout.store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  std::thread release([lock_fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::close(lock_fd);
  });

  orvin_test::StreamEnds terminal;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  ASSERT_EQ(::openpty(&terminal.read_end, &terminal.write_end, nullptr, nullptr, &size), 0);
  termios mode{};
  ::tcgetattr(terminal.write_end, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(terminal.write_end, TCSANOW, &mode);
  ::fcntl(terminal.read_end, F_SETFD, FD_CLOEXEC);
  ::fcntl(terminal.write_end, F_SETFD, FD_CLOEXEC);

  orvin_test::RunOptions options;
  options.args = {"-d", "tree"};
  options.cwd = layout.work();
  options.stderr_ends = terminal;
  const orvin_test::RunResult result = orvin_test::run(options);
  release.join();

  EXPECT_EQ(result.out, expected_stdout());
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("\rorvin_csv: waiting for another run on the store"), std::string::npos)
      << testing::PrintToString(result.err);
  EXPECT_EQ(result.err.find('\n'), std::string::npos) << "the progress line is one line, redrawn in place";
  EXPECT_EQ(left_on_screen(result.err), "") << "the line is erased at the end";
}

TEST(ProgressOnATerminal, NothingWhereStandardErrorIsAPipe) {
  StoreLayout layout;
  for (std::size_t row = 0; row < orvin_test::store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000 + row, 5);
  const int lock_fd = ::open(layout.store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  std::thread release([lock_fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::close(lock_fd);
  });
  const orvin_test::RunResult result = orvin_test::run({"-d", "tree"}, layout.work());
  release.join();
  EXPECT_EQ(result, (orvin_test::RunResult{expected_stdout(), "", 0}));
}

}  // namespace
