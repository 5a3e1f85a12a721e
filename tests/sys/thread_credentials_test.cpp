// A thread's own copy of its credentials: the same rights as before, on
// that thread alone.

#include "sys/thread_credentials.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace orvin_sys {
namespace {

// The lines of the calling thread's status that name its rights: its ids,
// groups, capabilities, no-new-privileges flag and seccomp mode.
std::string rights_of_this_thread() {
  std::ifstream status("/proc/thread-self/status");
  std::string rights;
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:",
                            "NoNewPrivs:", "Seccomp:"}) {
      if (line.starts_with(key)) {
        rights += line;
        rights += '\n';
      }
    }
  }
  return rights;
}

TEST(OwnCredentials, LeavesEveryRightAndTheKeepCapabilitiesFlagAsTheyWere) {
  for (const int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    std::thread([keep] {
      ASSERT_EQ(::prctl(PR_SET_KEEPCAPS, keep, 0, 0, 0), 0);
      const std::string before = rights_of_this_thread();
      ASSERT_NE(before.find("Uid:"), std::string::npos);
      EXPECT_TRUE(own_credentials());
      EXPECT_EQ(rights_of_this_thread(), before);
      EXPECT_EQ(::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), keep);
      // Files still open as before.
      const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      if (fd >= 0) ::close(fd);
    }).join();
  }
}

// The flag is the thread's own: a copy made on one thread leaves the
// others' as they were.
TEST(OwnCredentials, ChangesNothingOnOtherThreads) {
  const int keep = ::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0);
  const std::string before = rights_of_this_thread();
  std::thread([] {
    ASSERT_EQ(::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
    EXPECT_TRUE(own_credentials());
  }).join();
  EXPECT_EQ(::prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), keep);
  EXPECT_EQ(rights_of_this_thread(), before);
}

}  // namespace
}  // namespace orvin_sys
