// The clone path of the store on file systems that share blocks (XFS with
// reflink, btrfs), loop-mounted from images in /dev/shm: every write is
// byte for byte what a plain rewrite gives, and a new version that only adds
// lines at the end of the old one shares the old one's blocks. Needs root;
// each test says why it skips otherwise.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/clone_append.hpp"
#include "store/csv_file.hpp"
#include "store/lines.hpp"
#include "store/merge.hpp"
#include "support/loop_image.hpp"
#include "support/process.hpp"
#include "support/store_fixture.hpp"
#include "sys/fd.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::FsKind;
using orvin_test::LoopImage;
using Lines = std::vector<std::string_view>;

// Every test runs once for each file system and on an image of its own. A skip in SetUp keeps the
// test body from running, so the bodies can use image_ without a check for null.
class CloneOnImage : public testing::TestWithParam<FsKind> {
 protected:
  void SetUp() override {
    std::string why;
    image_ = LoopImage::make(GetParam(), why);
    if (!image_) GTEST_SKIP() << why;
  }
  // Destroyed with the fixture, after the test body's locals, so files the body opened on the
  // image are closed by then.
  std::unique_ptr<LoopImage> image_;
};

enum class Form { as_written, crlf, final_line_feed, header_alone, empty };

// The line end goes before each line, after the header or the line before it, so only
// final_line_feed leaves one at the end. For empty and header_alone the lines are ignored.
std::string text_of(const std::vector<std::string>& lines, Form form) {
  if (form == Form::empty) return {};
  if (form == Form::header_alone) return std::string(orvin_store::csv_header);
  const std::string_view end = form == Form::crlf ? "\r\n" : "\n";
  std::string text(orvin_store::csv_header);
  for (const auto& line : lines) (text += end) += line;
  if (form == Form::final_line_feed) text += end;
  return text;
}

// Each case takes the store's whole path: read the file, merge the new lines, replace it. The
// content and attributes must come out the same whether blocks were shared or not; only the count
// of shared bytes tells the two ways apart.
TEST_P(CloneOnImage, WritesAsAPlainRewriteAndSharesTheOldBlocksWhenOnlyAdding) {
  // About 110 KiB of lines, seconds 1000000000, 1000000010, ...
  const std::vector<std::string> stored =
      orvin_test::data_lines_of(orvin_test::big_csv_text(2'000, 1'000'000'000, 10));
  // The last stored second is 1000000000 + 1999 * 10 = 1000019990, so this line sorts after all of
  // them, while 1000000005 falls between the first two.
  const std::string after = "1000099999;later";
  const std::string between = "1000000005;between";
  const struct {
    std::string what;
    Form form;
    std::vector<std::string> fresh;
    bool shares;
  } cases[] = {
      {"lines after the last", Form::as_written, {after, "1000099998;later"}, true},
      {"a stored line again and one after", Form::as_written, {stored.back(), after}, true},
      {"a line between stored ones", Form::as_written, {between, after}, false},
      {"CR LF line ends", Form::crlf, {after}, false},
      {"a line feed at the end", Form::final_line_feed, {after}, false},
      {"the header alone", Form::header_alone, {after, between}, false},
      {"an empty file", Form::empty, {after, between}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path path = image_->root() / ("case" + std::to_string(i) + ".csv");
    const std::string old_text = text_of(stored, c.form);
    orvin_test::write_file(path, old_text);
    // The attributes the new version must keep, cloned or not.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The value is the 3 bytes of "day" without a closing zero, which is why 3 is the length
    // expected back below.
    ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "day", 3, 0), 0) << std::strerror(errno);
    // A second name keeps the old blocks once the new version replaces it.
    fs::create_hard_link(path, image_->root() / ("case" + std::to_string(i) + ".old"));

    auto file = orvin_store::read_csv_file(path.c_str());
    ASSERT_TRUE(file) << c.what << ": " << file.error();
    Lines fresh(c.fresh.begin(), c.fresh.end());
    // The runs may be views into file->text and into the strings of c.fresh, so both have to stay
    // alive until the replace is done.
    orvin_store::MergedBody body = orvin_store::merge_row(file->text, fresh);
    orvin_store::SyncedFolders synced;
    const auto written = orvin_store::replace_if_unchanged(path.c_str(), *file, body, synced);
    ASSERT_TRUE(written) << c.what << ": " << written.error();
    EXPECT_EQ(*written, orvin_store::ReplaceOutcome::written) << c.what;

    // Built to match text_of, which leaves the stored lines out for these two forms. The list may
    // be out of order and, in the second case, holds stored.back() twice; csv_text_of has to bring
    // it into the merged form for the comparison to hold.
    std::vector<std::string> all;
    if (c.form != Form::header_alone && c.form != Form::empty) all = stored;
    all.insert(all.end(), c.fresh.begin(), c.fresh.end());
    EXPECT_EQ(orvin_test::read_file(path), orvin_test::csv_text_of(all)) << c.what;
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type and keeps the set-id and sticky bits, so one of those turning
    // up would fail too.
    EXPECT_EQ(status.st_mode & 07777, 0640u) << c.what;
    std::array<char, 8> origin{};
    EXPECT_EQ(::getxattr(path.c_str(), "user.origin", origin.data(), origin.size()), 3) << c.what;
    EXPECT_EQ(std::string_view(origin.data(), 3), "day") << c.what;
    const std::uint64_t shared = orvin_test::shared_bytes(path);
    if (c.shares) {
      // All but the last block, which the added lines change.
      EXPECT_GE(shared, old_text.size() - 8192) << c.what << ": the old blocks were not shared";
    } else {
      // The .old link keeps the old blocks in use, so any block taken over from them would be
      // counted here.
      EXPECT_EQ(shared, 0u) << c.what;
    }
  }
}

// The file on disk has one line more than the text that was read. A clone would carry "written
// since" into the new version, though the runs know nothing of it.
TEST_P(CloneOnImage, AFileChangedSinceItWasReadIsNotCloned) {
  const std::string text = orvin_test::big_csv_text(2'000, 1'000'000'000, 10);
  const fs::path old_path = image_->root() / "old.csv";
  orvin_test::write_file(old_path, text + "\n1000099990;written since");
  const orvin_sys::Fd old(::open(old_path.c_str(), O_RDONLY | O_CLOEXEC));
  const orvin_sys::Fd temp(
      ::open((image_->root() / "temp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(old.valid() && temp.valid());
  // The first run is the whole body of `text` and the second sorts after it, so the runs alone
  // would allow an append.
  const Lines runs = {std::string_view(text).substr(orvin_store::csv_header.size() + 1), "1000099999;new"};

  const auto result = orvin_store::clone_and_append(old.get(), text, runs, temp.get());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, orvin_store::CloneAppend::not_possible);
  // A size of 0 means that none of the old file's content was left in the temporary.
  EXPECT_EQ(::lseek(temp.get(), 0, SEEK_END), 0);
  EXPECT_EQ(::lseek(temp.get(), 0, SEEK_CUR), 0);
}

// The last argument names each instance after its file system, in place of the index gtest would
// use.
INSTANTIATE_TEST_SUITE_P(FileSystems, CloneOnImage, testing::Values(FsKind::xfs, FsKind::btrfs),
                         [](const testing::TestParamInfo<FsKind>& param) {
                           return std::string(orvin_test::fs_kind_name(param.param));
                         });

}  // namespace
