// The progress line of a directory run whose standard error is a terminal:
// shown while the run is busy, gone at the end, and never on standard
// output, which stays byte for byte what it is without a terminal.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

using orvin_test::StoreLayout;

// One data file per row under work/tree.
void write_one_file_per_row(const StoreLayout& layout) {
  for (std::size_t row = 0; row < orvin_test::store_rows.size(); ++row)
    orvin_test::write_data_file(layout.work() / "tree", row, 1'700'000'000 + row, 5);
}

// Holds the store's lock, as another run does, for `held` from its
// construction; the run under test waits for it, busy, that long.
class OtherRunHoldsTheStore {
 public:
  OtherRunHoldsTheStore(const StoreLayout& layout, std::chrono::milliseconds held)
      : fd_(::open(layout.store().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) ADD_FAILURE() << "cannot lock " << layout.store();
    release_ = std::thread([fd = fd_, held] {
      std::this_thread::sleep_for(held);
      ::close(fd);
    });
  }
  OtherRunHoldsTheStore(const OtherRunHoldsTheStore&) = delete;
  OtherRunHoldsTheStore& operator=(const OtherRunHoldsTheStore&) = delete;
  ~OtherRunHoldsTheStore() { release_.join(); }

 private:
  int fd_;
  std::thread release_;
};

// What a terminal shows in the end: the text after the last "\r" of the last
// line, with the blanks that erased it trimmed.
std::string left_on_screen(const std::string& written) {
  std::string screen = written.substr(written.rfind('\r') == std::string::npos ? 0 : written.rfind('\r') + 1);
  while (!screen.empty() && screen.back() == ' ') screen.pop_back();
  return screen;
}

TEST(ProgressOnATerminal, ShownWhileTheRunWaitsAndGoneAtTheEnd) {
  StoreLayout layout;
  write_one_file_per_row(layout);
  // 2.5 s: well past the second after which the line appears.
  const OtherRunHoldsTheStore other_run(layout, std::chrono::milliseconds(2500));

  orvin_test::RunOptions options;
  options.args = {"-d", "tree"};
  options.cwd = layout.work();
  options.stderr_ends = orvin_test::open_terminal(100);
  const orvin_test::RunResult result = orvin_test::run(options);

  EXPECT_EQ(result.out, orvin_test::progress_of("tree"));
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find("\rorvin_csv: waiting for another run on the store"), std::string::npos)
      << testing::PrintToString(result.err);
  EXPECT_EQ(result.err.find('\n'), std::string::npos) << "the progress line is one line, redrawn in place";
  EXPECT_EQ(left_on_screen(result.err), "") << "the line is erased at the end";
}

TEST(ProgressOnATerminal, NothingWhereStandardErrorIsAPipe) {
  StoreLayout layout;
  write_one_file_per_row(layout);
  const OtherRunHoldsTheStore other_run(layout, std::chrono::milliseconds(1500));
  const orvin_test::RunResult result = orvin_test::run({"-d", "tree"}, layout.work());
  EXPECT_EQ(result, (orvin_test::RunResult{orvin_test::progress_of("tree"), "", 0}));
}

}  // namespace
