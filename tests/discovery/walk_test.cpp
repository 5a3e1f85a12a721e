// The directory walker: order, links, failures, names and path texts.

#include "discovery/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

TEST(StartName, LastComponentOrWholeText) {
  const struct {
    std::string_view start;
    std::string_view name;
  } cases[] = {
      {"d/x", "x"}, {"d/x/", "x"}, {"d/x//", "x"}, {"x", "x"},       {"/abs/x", "x"},
      {".", "."},   {"..", ".."},  {"d/.", "d/."}, {"d/..", "d/.."}, {"/", "/"},
      {"//", "//"}, {"./x", "x"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(orvin_data::start_name(c.start), c.name) << c.start;
}

TEST(JoinPath, OneSlashBetween) {
  const struct {
    std::string path;
    std::string_view name;
    std::string_view joined;
  } cases[] = {
      {"d", "x", "d/x"}, {"d/", "x", "d/x"}, {"/", "x", "/x"}, {"d//", "x", "d//x"}, {"", "x", "x"},
  };
  for (auto c : cases) {
    orvin_data::join_path(c.path, c.name);
    EXPECT_EQ(c.path, c.joined);
  }
}

struct Visit {
  std::string path;
  std::string name;
  bool opens = false;  // the entry can be examined through dir_fd/open_name
};

std::vector<Visit> walk(const std::string& start, std::size_t max_open = 64) {
  std::vector<Visit> visits;
  orvin_data::walk_tree(
      start,
      [&](const orvin_data::WalkEntry& entry) {
        struct stat status;
        const bool opens = ::fstatat(entry.dir_fd, entry.open_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        visits.push_back({std::string(entry.path), std::string(entry.name), opens});
      },
      max_open);
  return visits;
}

std::vector<std::string> paths(const std::vector<Visit>& visits) {
  std::vector<std::string> out;
  for (const auto& v : visits) out.push_back(v.path);
  return out;
}

class Walk : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0) << std::strerror(errno);
    orvin_test::write_file("t/a/1", "");
    orvin_test::write_file("t/a/b/2", "");
    orvin_test::write_file("t/a/b/c/3", "");
    orvin_test::write_file("t/d/4", "");
    orvin_test::write_file("t/5", "");
  }
  void TearDown() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0) << std::strerror(errno); }

  // Every directory comes just before its own entries, which come together.
  static void expect_depth_first(const std::vector<std::string>& order) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::string prefix = order[i] + "/";
      std::size_t j = i + 1;
      while (j < order.size() && order[j].starts_with(prefix)) ++j;
      for (std::size_t k = j; k < order.size(); ++k) EXPECT_FALSE(order[k].starts_with(prefix)) << order[k];
    }
  }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  orvin_test::ScratchDir dir_;
};

TEST_F(Walk, VisitsStartThenEverythingDepthFirst) {
  for (const std::string start : {"t", "t/"}) {
    const auto visits = walk(start);
    auto order = paths(visits);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), start);
    expect_depth_first(order);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{start, "t/5", "t/a", "t/a/1", "t/a/b", "t/a/b/2", "t/a/b/c",
                                               "t/a/b/c/3", "t/d", "t/d/4"}));
    for (const auto& v : visits) EXPECT_TRUE(v.opens) << v.path;
    EXPECT_EQ(visits.front().name, "t");
    EXPECT_EQ(visits.back().name, visits.back().path.substr(visits.back().path.rfind('/') + 1));
  }
}

TEST_F(Walk, FewOpenDescriptorsGiveTheSameWalk) {
  std::string deep = "t/deep";
  for (int i = 0; i < 20; ++i) deep.append("/").append(std::to_string(i));
  orvin_test::write_file(deep + "/x", "");
  orvin_test::write_file("t/deep/0/y", "");
  const auto all = walk("t");
  for (const std::size_t max_open : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    const auto bounded = walk("t", max_open);
    EXPECT_EQ(paths(bounded), paths(all)) << max_open;
    for (const auto& v : bounded) EXPECT_TRUE(v.opens) << v.path;
  }
}

TEST_F(Walk, StartThatIsAFileOrMissing) {
  const auto file = walk("t/5");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].path, "t/5");
  EXPECT_EQ(file[0].name, "5");
  EXPECT_TRUE(walk("missing").empty());
  EXPECT_TRUE(walk("t/5/below").empty());
  EXPECT_EQ(walk(".").front().name, ".");
  EXPECT_EQ(walk(std::string("t\0x", 3)).size(), 0u);
}

TEST_F(Walk, LinksAreEntriesNotFollowedExceptAtTheStart) {
  std::filesystem::create_directory_symlink("a", "t/link");
  std::filesystem::create_symlink("missing", "t/dangling");
  std::filesystem::create_directory_symlink("t", "start");
  auto order = paths(walk("t"));
  EXPECT_NE(std::find(order.begin(), order.end(), "t/link"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "t/dangling"), order.end());
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](auto& p) { return p.starts_with("t/link/"); }), 0);

  order = paths(walk("start"));
  EXPECT_EQ(order.size(), 12u);  // the start and the 11 entries below t
  EXPECT_NE(std::find(order.begin(), order.end(), "start/a/b/c/3"), order.end());
}

TEST_F(Walk, NamesThatAreNotUtf8AreLeftOutWithTheirSubtree) {
  orvin_test::write_file("t/bad\xff/inside", "");
  orvin_test::write_file("t/bad\xc3(", "");
  orvin_test::write_file("t/good\xc3\xa9", "");
  auto order = paths(walk("t"));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"t", "t/5", "t/a", "t/a/1", "t/a/b", "t/a/b/2", "t/a/b/c",
                                             "t/a/b/c/3", "t/d", "t/d/4", "t/good\xc3\xa9"}));
}

TEST_F(Walk, UnlistableDirectoryIsStillVisited) {
  ::chmod("t/a", 0);
  std::vector<std::string> order;
  {
    const orvin_test::WithoutRootAccess unprivileged(dir_.path());
    order = paths(walk("t"));
  }
  ::chmod("t/a", 0755);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"t", "t/5", "t/a", "t/d", "t/d/4"}));
}

}  // namespace
