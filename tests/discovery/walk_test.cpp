// The directory walker: order, links, failures, names and path texts.

#include "discovery/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace {

// Runs the directory walker and its two path-text helpers against small trees built for each test.
// The table tests call the helpers directly; the fixture tests go through the local walk(), which
// turns a walk into a list of Visit records that can be compared, sorted or searched. The fixture
// makes a scratch tree the working directory before a test and returns to the old one afterwards,
// so starts such as "t" are relative. The working directory belongs to the whole process, so these
// tests cannot share a process with parallel work that uses relative paths.
TEST(StartName, LastComponentOrWholeText) {
  // Trailing slashes are dropped before the last component is taken, so "d/x//" gives "x". A text
  // that ends in "." or "..", or holds nothing but slashes, has no usable last name and comes back
  // whole: "d/.." stays "d/..".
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

// Slashes already at the end are kept as they are, so "d//" gives "d//x". An empty path gets no
// slash, which would otherwise turn the relative "x" into the absolute "/x".
TEST(JoinPath, OneSlashBetween) {
  const struct {
    std::string path;
    std::string_view name;
    std::string_view joined;
  } cases[] = {
      {"d", "x", "d/x"}, {"d/", "x", "d/x"}, {"/", "x", "/x"}, {"d//", "x", "d//x"}, {"", "x", "x"},
  };
  // The case is copied because join_path changes its first argument in place and the table is
  // const.
  for (auto c : cases) {
    orvin_data::join_path(c.path, c.name);
    EXPECT_EQ(c.path, c.joined);
  }
}

// One visited entry, with its texts copied into strings so that the record does not depend on how
// long the walker keeps its own.
struct Visit {
  std::string path;
  std::string name;
  unsigned char type = DT_UNKNOWN;
  bool opens = false;  // the entry can be examined through its folder and open_name

  // Compares type and opens as well as the texts, so two equal lists of visits also agree on
  // order, types and reachability.
  friend bool operator==(const Visit&, const Visit&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The type goes
// through int because an unsigned char would be printed as a character.
void PrintTo(const Visit& v, std::ostream* os) {
  *os << v.path << " type " << int{v.type} << (v.opens ? "" : " (does not open)");
}

// `withhold_types`: as on a file system whose listings give no entry types.
std::vector<Visit> walk(const std::string& start, std::size_t max_open = 64,
                        const std::function<orvin_data::WalkStep(std::string_view)>& step = {},
                        bool withhold_types = false) {
  orvin_data::WalkOptions options;
  options.max_open_dirs = max_open;
  options.withhold_entry_types = withhold_types;
  std::vector<Visit> visits;
  orvin_data::walk_tree(
      start,
      [&](const orvin_data::WalkEntry& entry) {
        struct stat status;
        // Asked during the visit, while the folder descriptor is at hand. Without following links,
        // a dangling link still counts as one that opens.
        const bool opens = ::fstatat(entry.folder.fd, entry.open_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        // Recorded before the step is chosen, so an entry that is skipped or ends the walk still
        // appears in the list.
        visits.push_back({std::string(entry.path), std::string(entry.name), entry.type, opens});
        // An empty std::function would throw if called, so it means go on. The step sees the bare
        // name, not the path, and therefore matches at any depth.
        return step ? step(entry.name) : orvin_data::WalkStep::go_on;
      },
      options);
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
    // Must come before the relative writes below; if it fails, the assertion returns and no files
    // land in the old directory.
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
      // j ends just past the run of entries below order[i]. In "t/a", "t/a/1", "t/d", "t/a/b" the
      // run for "t/a" stops at "t/d", and the later "t/a/b" is reported.
      std::size_t j = i + 1;
      while (j < order.size() && order[j].starts_with(prefix)) ++j;
      for (std::size_t k = j; k < order.size(); ++k) EXPECT_FALSE(order[k].starts_with(prefix)) << order[k];
    }
  }

  // Read while the fixture is constructed, before SetUp changes the directory.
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
    // The file system decides the order of a listing, so the exact set is compared sorted, after
    // the checks that need the visiting order.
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
  // Nests folders 0 to 19 inside one another, far more levels than the limits of 1, 2 and 5 tried
  // below.
  for (int i = 0; i < 20; ++i) deep.append("/").append(std::to_string(i));
  orvin_test::write_file(deep + "/x", "");
  orvin_test::write_file("t/deep/0/y", "");
  const auto all = walk("t");
  for (const std::size_t max_open : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    const auto bounded = walk("t", max_open);
    // Compared unsorted: a small limit must not change even the order of the visits.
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
  // The explicit length keeps the zero byte in the text. Cut off there, it would name the existing
  // "t" and give visits.
  EXPECT_EQ(walk(std::string("t\0x", 3)).size(), 0u);
}

TEST_F(Walk, LinksAreEntriesNotFollowedExceptAtTheStart) {
  std::filesystem::create_directory_symlink("a", "t/link");
  std::filesystem::create_symlink("missing", "t/dangling");
  // Lies beside t, not in it, so it adds nothing to the walk of "t".
  std::filesystem::create_directory_symlink("t", "start");
  auto order = paths(walk("t"));
  EXPECT_NE(std::find(order.begin(), order.end(), "t/link"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "t/dangling"), order.end());
  EXPECT_EQ(std::count_if(order.begin(), order.end(), [](auto& p) { return p.starts_with("t/link/"); }), 0);

  order = paths(walk("start"));
  EXPECT_EQ(order.size(), 12u);  // the start and the 11 entries below t
  EXPECT_NE(std::find(order.begin(), order.end(), "start/a/b/c/3"), order.end());
}

TEST_F(Walk, ListingsWithoutEntryTypesGiveTheSameWalk) {
  // Where the listing tells no type, the walker asks the entry itself,
  // without following a link: links stay entries of their own, of type link.
  std::filesystem::create_directory_symlink("a", "t/link");
  std::filesystem::create_symlink("5", "t/file-link");
  std::filesystem::create_symlink("missing", "t/dangling");
  // Points back up to t, so a walker that followed it would go round in a loop.
  std::filesystem::create_directory_symlink("..", "t/a/up");
  ASSERT_EQ(::mkfifo("t/d/fifo", 0600), 0) << std::strerror(errno);
  for (const std::size_t max_open : {std::size_t{64}, std::size_t{1}}) {
    const auto typed = walk("t", max_open);
    // The fixture's ten entries, four links and one fifo.
    ASSERT_EQ(typed.size(), 15u);
    EXPECT_EQ(walk("t", max_open, {}, true), typed) << max_open;
    for (const auto& v : typed) {
      const bool link = v.name == "link" || v.name == "file-link" || v.name == "dangling" || v.name == "up";
      if (link || v.name == "fifo") {
        // Equal lists alone could both carry unknown types, so the less common types are checked
        // by value.
        EXPECT_EQ(v.type, link ? DT_LNK : DT_FIFO) << v.path;
      }
    }
  }
}

TEST_F(Walk, VisitorSkipsASubtreeOrEndsTheWalk) {
  // Skipping "a" still leaves "t/a" itself in the list; just what lies below it is missing.
  const auto skip_a = [](std::string_view name) {
    return name == "a" ? orvin_data::WalkStep::skip_subtree : orvin_data::WalkStep::go_on;
  };
  auto order = paths(walk("t", 64, skip_a));
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"t", "t/5", "t/a", "t/d", "t/d/4"}));
  // The start itself may be left out with everything below it.
  EXPECT_EQ(paths(walk("t", 64, [](std::string_view) { return orvin_data::WalkStep::skip_subtree; })),
            std::vector<std::string>{"t"});

  const auto stop_at_b = [](std::string_view name) {
    return name == "b" ? orvin_data::WalkStep::stop : orvin_data::WalkStep::go_on;
  };
  order = paths(walk("t", 64, stop_at_b));
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "t/a/b");
  EXPECT_EQ(std::count(order.begin(), order.end(), "t/a/b"), 1);
}

TEST_F(Walk, EntriesCarryTheirType) {
  ASSERT_EQ(::mkfifo("t/fifo", 0600), 0);
  std::filesystem::create_symlink("5", "t/link");
  const auto visits = walk("t");
  const auto type_of = [&](std::string_view path) {
    for (const auto& v : visits)
      if (v.path == path) return v.type;
    // No DT_ constant has this value, so a path that was not visited fails its comparison. The
    // cast keeps both returns of the lambda at one type.
    return static_cast<unsigned char>(255);
  };
  EXPECT_EQ(type_of("t"), DT_DIR);
  EXPECT_EQ(type_of("t/5"), DT_REG);
  EXPECT_EQ(type_of("t/a"), DT_DIR);
  EXPECT_EQ(type_of("t/fifo"), DT_FIFO);
  EXPECT_EQ(type_of("t/link"), DT_LNK);
  EXPECT_EQ(walk("t/fifo").front().type, DT_FIFO);
}

TEST_F(Walk, TreeDeeperThanAPathTextCanNameIsWalkedWhole) {
  // Folders of 100-byte names, 60 deep: their path texts pass PATH_MAX. Each
  // level holds a file listed after its subfolder (where the listing order
  // allows), so the walker must come back to folders it read ahead.
  const std::string long_name(100, 'n');
  std::vector<std::string> expected;
  std::string text = "t/deep";
  std::filesystem::create_directories(dir_.path() / text);
  // Made through descriptors: a path text this long names nothing.
  int folder = ::open(text.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (int level = 0; level < 60; ++level) {
    const std::string name = long_name + std::to_string(level);
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
    const int file = ::openat(folder, "file", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ::close(file);
    // Added before the text grows, so the first expected file is "t/deep/file".
    expected.push_back(text + "/file");
    text += "/" + name;
    const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(folder);
    folder = below;
    ASSERT_GE(folder, 0);
  }
  ::close(folder);
  // 6 characters for "t/deep", ten levels of 102 and fifty of 103 make 6176, above the 4096 of
  // Linux.
  ASSERT_GT(text.size(), std::size_t{PATH_MAX});
  // t, deep and the 60 levels make 62 nested folders: 64 has room for them all, while 1 and 3 do
  // not.
  for (const std::size_t max_open : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    std::vector<std::string> files;
    for (const auto& v : walk("t", max_open)) {
      if (v.name == "file") {
        files.push_back(v.path);
        EXPECT_TRUE(v.opens) << max_open << " " << v.path.size();
      }
    }
    for (const auto& path : expected)
      EXPECT_NE(std::find(files.begin(), files.end(), path), files.end()) << max_open << " " << path.size();
  }
}

TEST_F(Walk, UnlistableDirectoryIsStillVisited) {
  // Root may list a directory whatever its mode, so the test means something just where
  // permissions apply.
  if (!orvin_test::permissions_apply()) GTEST_SKIP() << orvin_test::permissions_do_not_apply;
  ::chmod("t/a", 0);
  std::vector<std::string> order;
  {
    // Lives for this block alone, so the mode is put back after it has ended.
    const orvin_test::WithoutRootAccess unprivileged(dir_.path());
    order = paths(walk("t"));
  }
  ::chmod("t/a", 0755);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"t", "t/5", "t/a", "t/d", "t/d/4"}));
  // The start itself may be left out with everything below it.
  EXPECT_EQ(paths(walk("t", 64, [](std::string_view) { return orvin_data::WalkStep::skip_subtree; })),
            std::vector<std::string>{"t"});
}

}  // namespace

namespace {

// The first byte of the file `name` of `folder`, or "" when it does not open.
std::string first_byte(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char byte = 0;
  const bool read = ::read(fd, &byte, 1) == 1;
  ::close(fd);
  return read ? std::string(1, byte) : "";
}

// A folder whose descriptor the walker gave up is opened again by its path
// text; swapped for a link meanwhile, the text leads elsewhere, and what it
// opens is not the folder given up: the rest of its entries are passed over
// as those of a folder gone, never read through the link.
TEST_F(Walk, AFolderGivenUpAndSwappedForALinkIsNotWalkedThrough) {
  // s/A holds files f0..f9 and the folder B; outside/ the same names.
  for (int i = 0; i < 10; ++i) {
    orvin_test::write_file("s/A/f" + std::to_string(i), "i");
    orvin_test::write_file("outside/f" + std::to_string(i), "o");
  }
  orvin_test::write_file("s/A/B/x", "i");
  bool files_after_b = false;
  bool met_b = false;
  for (const auto& entry : std::filesystem::directory_iterator("s/A")) {
    if (entry.path().filename() == "B")
      met_b = true;
    else if (met_b)
      files_after_b = true;
  }
  ASSERT_TRUE(files_after_b) << "the listing gives B last";
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped" : "as it is");
    orvin_data::WalkOptions options;
    // One descriptor: entering B gives up A's, whose listing is read ahead.
    options.max_open_dirs = 1;
    std::vector<std::string> read;
    orvin_data::walk_tree(
        "s",
        [&](const orvin_data::WalkEntry& entry) {
          if (swap && entry.path == "s/A/B/x") {
            std::filesystem::rename("s/A", "A_moved");
            std::filesystem::create_directory_symlink("../outside", "s/A");
          }
          if (entry.name.starts_with("f")) read.push_back(first_byte(entry.folder.fd, entry.open_name));
          return orvin_data::WalkStep::go_on;
        },
        options);
    EXPECT_EQ(std::count(read.begin(), read.end(), "o"), 0);
    if (!swap) {
      EXPECT_EQ(read, std::vector<std::string>(10, "i"));
    } else {
      EXPECT_LT(read.size(), 10u);
      std::filesystem::remove("s/A");
      std::filesystem::rename("A_moved", "s/A");
    }
  }
}

// Opening a folder below another, one name at a time: a link on the way,
// or anything but a folder, stops it there.
TEST_F(Walk, OpenFolderBelowFollowsNoLink) {
  orvin_test::write_file("t/a/b/c/file", "");
  ASSERT_EQ(::symlink("a", "t/link"), 0);
  ASSERT_EQ(::symlink("c", "t/a/b/clink"), 0);
  const int top = ::open("t", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  const struct {
    std::string_view below;
    int errnum;  // 0: opens
  } cases[] = {
      {"a", 0},
      {"a/b/c", 0},
      {"link", ENOTDIR},
      {"link/b", ENOTDIR},
      {"a/b/clink", ENOTDIR},
      {"a/b/c/file", ENOTDIR},
      {"a/missing/c", ENOENT},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    const int fd = orvin_data::open_folder_below(top, c.below);
    const int errnum = errno;
    if (c.errnum == 0) {
      EXPECT_GE(fd, 0) << c.below << ": " << std::strerror(errnum);
    } else {
      EXPECT_EQ(fd, -1) << c.below;
      EXPECT_EQ(errnum, c.errnum) << c.below;
    }
    if (fd >= 0) ::close(fd);
  }
  ::close(top);
}

}  // namespace
