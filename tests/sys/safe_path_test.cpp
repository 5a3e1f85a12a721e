// The walk of a path under the link rule: where it leads, its failures, the
// rule at every folder and every hop, and the open of what it found.

#include "sys/safe_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/scratch.hpp"

namespace orvin_sys {
namespace {

namespace fs = std::filesystem;
using Kind = PathFailure::Kind;

// The walk's outcome in one line: "file name" (found), "none name"
// (missing last entry), or the failure.
std::string outcome(std::string_view path) {
  const auto walked = walk_path(path);
  if (!walked) {
    // A planted link is told apart by its kind alone; any other failure is named by its errno, so
    // the tables can compare plain text.
    if (walked.error().kind == Kind::planted_link) return "planted";
    return "errno " + std::to_string(walked.error().errnum);
  }
  // The suffix shows that the last component itself was a link. A link passed at a folder does not
  // count: a/to_file gives "file f.csv linked", but a/to_folder/f.csv gives "file f.csv".
  return std::string(walked->exists ? "file " : "none ") + walked->name +
         (walked->through_link ? " linked" : "");
}

TEST(WalkPath, WhereAPathLeadsAndItsFailures) {
  const orvin_test::ScratchDir dir(orvin_test::fast_temp_base());
  const fs::path root = dir.path();
  orvin_test::write_file(root / "a/b/f.csv", "x");
  // The first argument is the text stored in the link, and a relative one is resolved from the
  // link's own folder: "b/f.csv" in a/ leads to a/b/f.csv.
  fs::create_symlink("b/f.csv", root / "a/to_file");
  fs::create_symlink("b", root / "a/to_folder");
  fs::create_symlink((root / "a/b").string(), root / "a/absolute");
  // A missing last entry is a "none" result when the path names it directly, as with a/b/new.csv,
  // but ENOENT when a link leads to it.
  fs::create_symlink("missing.csv", root / "a/dangling");
  fs::create_symlink("loop2", root / "a/loop1");
  fs::create_symlink("loop1", root / "a/loop2");
  // Three links in one walk: chain leads to to_folder, which is b; ".." goes back to a, and
  // to_file then leads to b/f.csv.
  fs::create_symlink("to_folder/../to_file", root / "a/chain");
  const std::string base = root.string() + "/";
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"a/b/f.csv", "file f.csv"},
      {"a/b/new.csv", "none new.csv"},
      {"a/to_file", "file f.csv linked"},
      {"a/to_folder/f.csv", "file f.csv"},
      {"a/absolute/f.csv", "file f.csv"},
      {"a/chain", "file f.csv linked"},
      {"a/./b//f.csv", "file f.csv"},
      {"a/dangling", "errno " + std::to_string(ENOENT)},
      {"a/missing/f.csv", "errno " + std::to_string(ENOENT)},
      {"a/b/f.csv/x", "errno " + std::to_string(ENOTDIR)},
      {"a/loop1", "errno " + std::to_string(ELOOP)},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(base + c.path), c.expected) << c.path;
  // Asked without the base, since base + "" would name the scratch folder itself.
  EXPECT_EQ(outcome(""), "errno " + std::to_string(ENOENT));
}

TEST(WalkPath, TheRuleHoldsAtEveryFolderAndEveryHop) {
  // A link in a world-writable sticky folder is followed only when this
  // user or the folder's owner owns it, wherever it stands on the way.
  if (!orvin_test::root_powers())
    GTEST_SKIP() << "giving a link to another user needs root's powers: "
                 << orvin_test::no_root_powers_reason();
  const uid_t other = orvin_test::nobody_id;
  const struct {
    const char* name;
    unsigned pub_mode;
    uid_t pub_owner;
    uid_t link_owner;
    const char* path;  // under the scratch folder; pub/ holds the link "l" to theirs/
    bool followed;
  } cases[] = {
      {"another user's link at a folder", 01777, 0, other, "pub/l/f.csv", false},
      {"another user's link at the last component", 01777, 0, other, "pub/lf", false},
      {"on a hop: own link to a path through pub/l", 01777, 0, other, "own", false},
      {"this user's link", 01777, 0, 0, "pub/l/f.csv", true},
      {"the folder owner's link", 01777, other, other, "pub/l/f.csv", true},
      {"not sticky", 0777, 0, other, "pub/l/f.csv", true},
      {"not world-writable", 01755, 0, other, "pub/l/f.csv", true},
  };
  // Each case changes owners and modes, so each builds its tree anew in its own scratch folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const orvin_test::ScratchDir dir(orvin_test::fast_temp_base());
    const fs::path root = dir.path();
    orvin_test::write_file(root / "theirs/f.csv", "x");
    fs::create_directory(root / "pub");
    fs::create_symlink("../theirs", root / "pub/l");
    fs::create_symlink("../theirs/f.csv", root / "pub/lf");
    // This link stands outside pub/ and keeps its owner, so a refusal of "own" can only come from
    // pub/l, met on the way through its text.
    fs::create_symlink("pub/l/f.csv", root / "own");
    // lchown changes the link itself; chown would follow it and change theirs/ instead.
    ASSERT_EQ(::lchown((root / "pub/l").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::lchown((root / "pub/lf").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown((root / "pub").c_str(), c.pub_owner, c.pub_owner), 0);
    // Set by chmod because the umask does not cut its mode: 01777 is sticky and world-writable,
    // 0777 lacks the sticky bit, and 01755 lacks write for others.
    ASSERT_EQ(::chmod((root / "pub").c_str(), c.pub_mode), 0);
    const std::string got = outcome((root / c.path).string());
    EXPECT_EQ(got.starts_with("file f.csv"), c.followed) << got;
    if (!c.followed) {
      EXPECT_EQ(got, "planted");
    }
    // The bare rule, given the same owners and mode, must agree with what the walk did.
    EXPECT_EQ(may_follow_link(c.link_owner, c.pub_mode, c.pub_owner), c.followed);
  }
}

TEST(OpenWalked, OpensOnlyTheFileWalkedTo) {
  const orvin_test::ScratchDir dir(orvin_test::fast_temp_base());
  const fs::path file = dir / "f.csv";
  orvin_test::write_file(file, "first");
  {
    const auto walked = walk_path(file.string());
    ASSERT_TRUE(walked);
    const auto fd = open_walked(*walked, O_RDONLY);
    ASSERT_TRUE(fd);
    char got[5];
    EXPECT_EQ(::read(fd->get(), got, sizeof got), 5);
  }
  const struct {
    const char* name;
    std::function<void()> swap;
  } swaps[] = {
      {"another file",
       [&] {
         // The new file is made while the old one still exists, so the two cannot share an inode
         // number; rename then puts it under the walked name.
         orvin_test::write_file(dir / "other", "other");
         fs::rename(dir / "other", file);
       }},
      {"a link",
       [&] {
         orvin_test::write_file(dir / "target", "target");
         fs::remove(file);
         fs::create_symlink("target", file);
       }},
  };
  for (const auto& s : swaps) {
    SCOPED_TRACE(s.name);
    // The round before leaves its swapped entry under this name, so the walk must start from a
    // fresh regular file.
    fs::remove(file);
    orvin_test::write_file(file, "first");
    const auto walked = walk_path(file.string());
    ASSERT_TRUE(walked);
    // The swap falls between walk and open: the name still leads to a readable file, but no longer
    // to the one walked to.
    s.swap();
    const auto fd = open_walked(*walked, O_RDONLY);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, Kind::replaced);
  }
}

}  // namespace
}  // namespace orvin_sys
