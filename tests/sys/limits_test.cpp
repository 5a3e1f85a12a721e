// The process's limits on open descriptors, as the system tells them, and
// its descriptor table grown ahead.

#include "sys/limits.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

// The size of the calling process's descriptor table, as the kernel tells
// it (FDSize in /proc/self/status); 0 when it cannot be read.
std::size_t descriptor_table_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("FDSize:")) return std::stoul(line.substr(7));
  return 0;
}

// In a child of its own, whose table holds only the descriptors open (a
// fork copies no more), under a soft limit of `soft_limit`: the table's
// size before and after reserve_descriptor_table(asked), and whether the
// open descriptors are the same after.
struct Reserved {
  std::size_t before = 0;
  std::size_t after = 0;
  bool same_open = false;
};

Reserved reserve_in_child(rlim_t soft_limit, std::size_t asked) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = soft_limit;
    Reserved seen;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
      const std::size_t open_before = orvin_sys::open_descriptor_count(soft_limit);
      seen.before = descriptor_table_size();
      orvin_sys::reserve_descriptor_table(asked);
      seen.after = descriptor_table_size();
      seen.same_open = orvin_sys::open_descriptor_count(soft_limit) == open_before;
    }
    const bool written = ::write(report[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::_exit(written ? 0 : 1);
  }
  ::close(report[1]);
  Reserved seen;
  const bool read = child > 0 && ::read(report[0], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
  ::close(report[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return read ? seen : Reserved{};
}

TEST(ReserveDescriptorTable, GrowsTheTableToWhatIsAskedWithinTheSoftLimitAndLeavesNothingOpen) {
  struct Case {
    rlim_t soft_limit;
    std::size_t asked;
    std::size_t at_least;  // the table's size after
    std::size_t below;     // ... and a bound it stays under
  };
  for (const Case& c : {Case{4096, 1000, 1000, 4096}, Case{4096, 4096, 4096, 4097},
                        Case{100, 1000, 100, 1000}, Case{4096, 1, 0, 1000}, Case{4096, 0, 0, 1000}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.soft_limit << ", asked " << c.asked);
    const Reserved seen = reserve_in_child(c.soft_limit, c.asked);
    ASSERT_GT(seen.before, 0u);
    EXPECT_TRUE(seen.same_open);
    EXPECT_GE(seen.after, std::max(c.at_least, seen.before));
    EXPECT_LT(seen.after, std::max(c.below, seen.before + 1));
  }
}

}  // namespace
