// The store on a file system whose file times keep whole seconds (ext4 with
// 128-byte inodes, loop-mounted): a change in the same second as the file's
// last one leaves its times as they were, and must not be lost.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_image.hpp"
#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

// Waits until the clock that file times come from has just begun a new
// second.
void wait_for_next_second() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const time_t second = now.tv_sec;
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec));
  while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && now.tv_sec == second)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST(WholeSecondTimes, ASameSizeEditInTheSecondOfTheLastChangeIsMergedAgainAndKept) {
  // Row 1's file is written at the start of a second; the run starts at
  // once and is held at its first fsync, and row 1's file is edited in
  // place, same size, once the run's temporary file is written: before
  // the run waits for the clock to leave that second, this edit falls
  // within it and leaves the file's times as they were.
  if (orvin_test::strace_path().empty())
    GTEST_SKIP() << "strace is not installed: cannot hold a run at its fsync";
  std::string why;
  const auto image = orvin_test::LoopImage::make(orvin_test::FsKind::ext4_whole_seconds, why);
  if (!image) GTEST_SKIP() << why;
  const StoreLayout layout(image->root());
  std::vector<std::string> new_lines;
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    new_lines.push_back(orvin_test::write_data_file(layout.work() / "in", row, 1'700'000'000 + row, 5));
    orvin_test::write_file(layout.csv(row),
                           orvin_test::csv_text_of({"1000000000;stored", "2000000000;later"}));
  }
  wait_for_next_second();
  orvin_test::write_file(layout.csv(0), orvin_test::csv_text_of({"1000000000;stored", "2000000000;later"}));
  orvin_test::RunResult result;
  std::thread runner([&] {
    result = orvin_test::run(orvin_test::traced(
        {"-e", "trace=fsync", "-e", "inject=fsync:delay_enter=600000:when=1"}, {"-d", "in"}, layout.work()));
  });
  bool edited = false;
  for (int i = 0; i < 20'000 && !edited; ++i) {
    for (const auto& entry : fs::directory_iterator(layout.store())) {
      if (!entry.path().filename().string().ends_with(".tmp")) continue;
      // Once the temporary file is written: until then the run's mapping
      // of the old file would show the edit.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::string text = orvin_test::read_file(layout.csv(0));
      const int fd = ::open(layout.csv(0).c_str(), O_WRONLY | O_CLOEXEC);
      const std::string_view later = "2000000000;LATER";
      edited = ::pwrite(fd, later.data(), later.size(), static_cast<off_t>(text.rfind('\n') + 1)) ==
               static_cast<ssize_t>(later.size());
      ::close(fd);
      break;
    }
    if (!edited) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  runner.join();
  ASSERT_TRUE(edited);
  EXPECT_EQ(result.out, orvin_test::progress_of("in"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(orvin_test::read_file(layout.csv(0)),
            orvin_test::csv_text_of({"1000000000;stored", new_lines[0], "2000000000;LATER"}));
}

}  // namespace
