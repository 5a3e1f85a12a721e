// The process's limits on open descriptors, as the system tells them.

#include "sys/limits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(OpenFileLimit, IsTheSoftLimit) {
  EXPECT_GE(orvin_sys::open_file_limit(), orvin_sys::open_descriptor_count(64));
  EXPECT_GE(orvin_sys::open_descriptor_count(3), 1u);
}

// Descriptors open below `up_to`, asked one number at a time.
std::size_t open_below(int up_to) {
  std::size_t count = 0;
  for (int fd = 0; fd < up_to; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1U : 0U;
  return count;
}

TEST(OpenDescriptorCount, CountsWhatIsOpenBelowTheBound) {
  // Exact: the listing the count is read from is not among them.
  EXPECT_EQ(orvin_sys::open_descriptor_count(1024), open_below(1024));
  const std::size_t before = orvin_sys::open_descriptor_count(1024);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int high = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 600);
  ASSERT_GE(high, 600);
  EXPECT_EQ(orvin_sys::open_descriptor_count(1024), before + 3);
  // The duplicate at 600 or above is past a bound of 600.
  EXPECT_EQ(orvin_sys::open_descriptor_count(600), orvin_sys::open_descriptor_count(1024) - 1);
  EXPECT_EQ(orvin_sys::open_descriptor_count(1024), open_below(1024));
  EXPECT_EQ(orvin_sys::open_descriptor_count(600), open_below(600));
  ::close(high);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(orvin_sys::open_descriptor_count(1024), before);
}

}  // namespace
