// The scratch folders' own bounds: what runs killed before their clean-up
// left is removed by the next, and nothing of a live run is touched.

#include "support/scratch.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended: a child, reaped.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StaleScratch, OnlyFoldersOfEndedOlderRunsAreRemoved) {
  const orvin_test::ScratchDir base(orvin_test::fast_temp_base());
  const auto own_start = orvin_test::process_start_ticks(::getpid());
  ASSERT_TRUE(own_start.has_value());
  // Started before this run, gone now.
  const std::string ended = std::to_string(ended_process()) + "-" + std::to_string(*own_start - 1);
  const std::string own = orvin_test::creator_tag();
  // This process's pid with an earlier start: a run whose pid was reused.
  const std::string reused = std::to_string(::getpid()) + "-" + std::to_string(*own_start - 1);
  const std::string younger = std::to_string(::getpid()) + "-" + std::to_string(*own_start + 1'000'000);

  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string live_child =
      std::to_string(sleeper) + "-" + std::to_string(orvin_test::process_start_ticks(sleeper).value_or(0));

  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {"orvin_test." + ended + ".Ab12Cd", true},
      {"orvin_test_bin." + ended + ".Ab12Cd", true},
      {"orvin_test." + reused + ".Ab12Cd", true},
      {"orvin_test." + own + ".Ab12Cd", false},         // this run's own
      {"orvin_test." + live_child + ".Ab12Cd", false},  // another live run's
      {"orvin_test." + younger + ".Ab12Cd", false},     // made after this run started
      {"orvin_test.Ab12Cd", false},                     // no creator to check
      {"orvin_test." + ended, false},                   // no name of the class
      {"other." + ended + ".Ab12Cd", false},
  };
  for (const auto& c : cases) {
    // A tree the clean-up must take whole: a file, and a folder without
    // permissions holding another.
    orvin_test::write_file(base / c.name / "data.csv", "left behind");
    orvin_test::write_file(base / c.name / "closed" / "deep" / "x", "left behind");
    fs::permissions(base / c.name / "closed", fs::perms::none);
  }
  // A file by a stale name is not a scratch folder.
  orvin_test::write_file(base / ("orvin_test." + ended + ".file00"), "a user's file");

  orvin_test::remove_stale_scratch(base.path());
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);

  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(base / c.name)), !c.removed) << c.name;
    if (!c.removed) {
      EXPECT_EQ(orvin_test::read_file(base / c.name / "data.csv"), "left behind") << c.name;
    }
  }
  EXPECT_TRUE(fs::is_regular_file(base / ("orvin_test." + ended + ".file00")));
}

TEST(ScratchBounds, NamesCarryTheCreatorAndWritesStopAtTheFileSizeBound) {
  const orvin_test::ScratchDir dir(orvin_test::fast_temp_base());
  EXPECT_TRUE(dir.path().filename().string().starts_with("orvin_test." + orvin_test::creator_tag() + "."))
      << dir.path();

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, orvin_test::max_test_file_bytes);
  // Writes here stop at the bound; a sparse file made by truncate passes it.
  const fs::path file = dir / "big";
  orvin_test::write_file(file, "x");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto bound = static_cast<off_t>(orvin_test::max_test_file_bytes);
  EXPECT_EQ(::pwrite(fd, "y", 1, bound), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(::truncate(file.c_str(), bound * 4), 0);
  EXPECT_EQ(::pwrite(fd, "y", 1, bound * 2), -1);
  ::close(fd);
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, orvin_test::max_test_file_bytes);
  // A program the tests start runs under the bound too.
  orvin_test::RunOptions options;
  options.program = "/bin/sh";
  options.argv0 = "sh";
  options.args = {"-c", "ulimit -f"};
  EXPECT_EQ(orvin_test::run(options).out, std::to_string(orvin_test::max_test_file_bytes / 512) + "\n");
}

}  // namespace
