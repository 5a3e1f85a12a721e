// The lock that keeps two runs over one store apart.

#include "store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch.hpp"

namespace {

class Lock : public testing::Test {
 protected:
  orvin_test::ScratchDir dir_;
  std::string path(std::string_view name) const { return (dir_ / name).string(); }
};

TEST_F(Lock, IsExclusiveAndOptional) {
  {
    const auto lock = orvin_store::StoreLock::acquire(dir_.path().c_str());
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_GE(lock->fd(), 0);
    // flock locks belong to the open file, not the process, so this second open conflicts even
    // within one test.
    const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
  }
  const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  // A missing folder is no error: acquire succeeds without a lock, and fd is -1.
  const auto missing = orvin_store::StoreLock::acquire(path("missing").c_str());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->fd(), -1);
}

TEST_F(Lock, WaitsBehindAnyOtherLockOnTheFolder) {
  // Held through another open file of the folder, as another process would:
  // a shared lock keeps the store's lock waiting as an exclusive one does.
  const struct {
    const char* name;
    int operation;
  } cases[] = {{"exclusive", LOCK_EX}, {"shared", LOCK_SH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int other = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed ASSERT returns from the test, so these stand before the thread starts: destroying a
    // joinable std::thread ends the process.
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, c.operation), 0);
    std::atomic<bool> locked = false;
    std::thread taker([&] {
      const auto lock = orvin_store::StoreLock::acquire(dir_.path().c_str());
      EXPECT_TRUE(lock && lock->fd() >= 0);
      locked = true;
    });
    // While acquire waits, locked stays false however slow the machine is; the pause gives a lock
    // taken too early time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(locked);
    ::close(other);
    // The join can return only because the close above dropped the last descriptor of that open
    // file, and the flock with it.
    taker.join();
    EXPECT_TRUE(locked);
  }
}

}  // namespace
