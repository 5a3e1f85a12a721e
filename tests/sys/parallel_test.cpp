// Splitting work into parts: where texts are cut, and that every part runs.

#include "sys/parallel.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_sys {
namespace {

TEST(RunParts, CallsEveryPartOnce) {
  for (const std::size_t parts : {0u, 1u, 2u, 8u, 40u}) {
    std::vector<std::atomic<int>> calls(parts);
    run_parts(parts, [&](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(calls[i].load(), 1) << parts << " " << i;
  }
}

// A part that throws, on a thread of its own or the calling one, leaves no
// thread unjoined and ends no process: the others still run, and the first
// exception comes back on the calling thread.
TEST(RunParts, APartThatThrowsIsThrownAgainOnTheCallingThread) {
  for (const std::size_t throwing : {0u, 1u, 5u}) {
    SCOPED_TRACE(throwing);
    std::vector<std::atomic<int>> calls(8);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> thrown_elsewhere{false};
    EXPECT_THROW(run_parts(calls.size(),
                           [&](std::size_t i) {
                             ++calls[i];
                             if (i != throwing) return;
                             if (std::this_thread::get_id() != caller) thrown_elsewhere = true;
                             throw std::bad_alloc();
                           }),
                 std::bad_alloc);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
    if (throwing != 0) {
      EXPECT_TRUE(thrown_elsewhere.load());
    }
  }
  EXPECT_THROW(run_parts(3,
                         [](std::size_t i) {
                           if (i == 2) throw std::runtime_error("part");
                         }),
               std::runtime_error);
}

// With no thread to be had (the user's process limit reached), every part
// still runs, each once, on the calling thread. In a child process: the
// limit is the process's own from then on.
TEST(RunParts, EveryPartRunsWhenNoThreadCanBeStarted) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not held to the limit: the child runs as nobody.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const rlimit none{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(4);
    // The limit holds: a thread cannot be started.
    try {
      std::thread probe([] {});
      probe.join();
      ::_exit(5);
    } catch (const std::system_error&) {
    }
    std::vector<int> calls(6, 0);
    std::vector<std::thread::id> threads(6);
    run_parts(calls.size(), [&](std::size_t i) {
      ++calls[i];
      threads[i] = std::this_thread::get_id();
    });
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] != 1 || threads[i] != std::this_thread::get_id()) ::_exit(6);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The threads follow the processors the process may run on (as taskset
// gives them): one processor means one part whatever the size, and a part is
// never smaller than the contract's 2 MiB.
TEST(PartCount, FollowsTheProcessorsThisProcessMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < std::size_t{CPU_SETSIZE}; ++cpu) {
    if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
  }
  const std::size_t huge = std::size_t{1} << 40;
  for (const std::size_t allowed : {std::size_t{1}, std::size_t{2}, cpus.size()}) {
    if (allowed > cpus.size()) continue;
    SCOPED_TRACE(allowed);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    const std::size_t threads = std::min<std::size_t>(allowed, 8);
    EXPECT_EQ(processor_count(), threads);
    EXPECT_EQ(processors_available(), allowed);
    EXPECT_EQ(part_count(huge), threads);
    EXPECT_EQ(part_count(0), 1u);
    EXPECT_EQ(part_count(std::size_t{2} << 20), 1u);
    for (const std::size_t bytes : {std::size_t{3} << 20, std::size_t{4} << 20, std::size_t{9} << 20}) {
      const std::size_t parts = part_count(bytes);
      EXPECT_GE(parts, 1u);
      EXPECT_LE(parts, threads);
      if (parts > 1) {
        EXPECT_GE(bytes / parts, std::size_t{2} << 20) << bytes;
      }
      if (threads > 1 && bytes >= std::size_t{4} << 20) {
        EXPECT_GT(parts, 1u) << bytes;  // two parts of 2 MiB fit
      }
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace orvin_sys
