// How directory mode shares the process's descriptors.

#include "sys/limits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(DescriptorBudget, SharesWhatTheLimitLeaves) {
  const struct {
    std::size_t workers, limit, open_now;
    std::size_t walker_dirs, queue_dirs, budget_workers;
  } cases[] = {
      // The usual limit: the full bounds.
      {8, 1024, 4, 64, 32, 8},
      {8, 1u << 20, 4, 64, 32, 8},
      // Small limits: everything fits within them.
      {8, 64, 4, 30, 16, 8},
      {8, 20, 4, 3, 2, 5},
      // Nothing to spare: one walker descriptor, files decoded in place.
      {8, 10, 4, 1, 0, 0},
      {8, 5, 4, 1, 0, 0},
      // Descriptors inherited from the parent count against the limit.
      {8, 64, 40, 6, 4, 8},
      {0, 1024, 4, 64, 32, 0},
  };
  for (const auto& c : cases) {
    const auto budget = orvin_sys::descriptor_budget(c.workers, c.limit, c.open_now);
    EXPECT_EQ(budget.walker_dirs, c.walker_dirs) << c.limit << " " << c.open_now;
    EXPECT_EQ(budget.queue_dirs, c.queue_dirs) << c.limit << " " << c.open_now;
    EXPECT_EQ(budget.workers, c.budget_workers) << c.limit << " " << c.open_now;
    if (c.limit > c.open_now + 6 + 1) {
      EXPECT_LE(c.open_now + 6 + budget.walker_dirs + budget.queue_dirs + budget.workers, c.limit) << c.limit;
    }
  }
}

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
