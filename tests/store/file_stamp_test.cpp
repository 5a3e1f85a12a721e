// The stamp of a store file's version: the end of a coarse time step
// (before 1970 too) and the step told from a file's times. The wait for the
// clock is tested through the program, in coarse_times_e2e_test.cpp and
// fault_e2e_test.cpp.

#include "store/file_stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "sys/fd.hpp"

namespace {

constexpr std::int64_t second = 1'000'000'000;

TEST(SameTimeUntil, EndsAtTheLastNanosecondOfTheStep) {
  struct Case {
    std::int64_t changed;
    std::int64_t step;
    std::int64_t until;
  };
  const Case cases[] = {
      {1'500'000'123, 0, 1'500'000'123},  // times of the clock's tick
      {1'500'000'000, second, 2 * second - 1},
      {second, second, 2 * second - 1},  // the first nanosecond of a step
      {2 * second - 1, second, 2 * second - 1},
      {3 * second, 2 * second, 4 * second - 1},  // FAT's two seconds
      {-1, second, -1},                          // before 1970
      {-second, second, -1},
      {-second - 1, second, -second - 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvin_store::same_time_until(c.changed, c.step), c.until) << c.changed << " step " << c.step;
}

TEST(CoarseTimeStep, WholeSecondTimesGiveASecond) {
  const orvin_test::ScratchDir dir(orvin_test::fast_temp_base());
  const orvin_sys::Fd fd(::open((dir / "file").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  struct stat status {};
  ASSERT_EQ(::fstat(fd.get(), &status), 0);
  struct Case {
    int fd;
    long ctime_ns;
    long mtime_ns;
    std::int64_t step;
  };
  // The scratch file is in memory, not on FAT; a descriptor that fstatfs
  // cannot ask (-1) is told by the times alone.
  const Case cases[] = {
      {fd.get(), 0, 0, second}, {fd.get(), 0, 1, 0}, {fd.get(), 1, 0, 0},
      {fd.get(), 500, 700, 0},  {-1, 0, 0, second},  {-1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    status.st_ctim.tv_nsec = c.ctime_ns;
    status.st_mtim.tv_nsec = c.mtime_ns;
    EXPECT_EQ(orvin_store::coarse_time_step(c.fd, status), c.step)
        << c.fd << " " << c.ctime_ns << " " << c.mtime_ns;
  }
}

}  // namespace
