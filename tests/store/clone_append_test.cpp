// Writing a CSV file's new version as the old one with lines added at its
// end: which merges take that path, and that a file system that shares no
// blocks leaves the temporary as it was. The clone itself, on XFS and
// btrfs, is tested in clone_image_test.cpp.

#include "store/clone_append.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/lines.hpp"
#include "store/merge.hpp"
#include "store/sort.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/store_fixture.hpp"
#include "sys/fd.hpp"

namespace {

using orvin_store::csv_header;
using Lines = std::vector<std::string_view>;

// The file text a plain rewrite makes from the runs.
std::string plain_text(const Lines& runs) {
  // Each run is put after a line feed and none follows the last, so the runs "1;a" and "2;b" give
  // the header, "\n1;a" and "\n2;b". A run may hold several lines, which bring the line feeds
  // between them along.
  std::string text(csv_header);
  for (const std::string_view run : runs) (text += '\n') += run;
  return text;
}

// The old text with the runs from `from` on added after it.
std::string appended_text(std::string_view text, const Lines& runs, std::size_t from) {
  // `from` counts runs, not bytes: with the runs {"1;a\n2;b", "3;c"} and from = 1 only "\n3;c" is
  // added. Where it equals runs.size() the text comes back as it was.
  std::string out(text);
  for (std::size_t i = from; i < runs.size(); ++i) (out += '\n') += runs[i];
  return out;
}

// A std::string, so that the case tables can build their texts with +.
const std::string header(csv_header);

// Each case goes through merge_row first, so appended_from is asked about runs a real merge makes.
// Some fresh lists are out of order on purpose: "4;d" before "3;c" must still end up as an append.
// "2;bb" counts as one too, since it sorts after the "2;b" it begins with.
TEST(AppendedFrom, OnlyMergesThatAddAfterTheLastStoredLineOfAFileAsWritten) {
  const struct {
    std::string what;
    std::string text;
    Lines fresh;
    bool appends;
  } cases[] = {
      {"new lines after the last", header + "\n1;a\n2;b", {"4;d", "3;c"}, true},
      {"one new line after the last", header + "\n1;a\n2;b", {"3;c"}, true},
      {"stored lines again, and one after", header + "\n1;a\n2;b", {"1;a", "2;b", "3;c"}, true},
      {"a longer form of the last line", header + "\n1;a\n2;b", {"2;bb"}, true},
      {"the header alone", header, {"2;b", "1;a"}, true},
      {"an empty line first", header + "\n\n1;a", {"2;b"}, true},
      {"nothing new", header + "\n1;a\n2;b", {"2;b"}, true},
      {"a line before the last", header + "\n1;a\n3;c", {"2;b", "4;d"}, false},
      {"a line before the first", header + "\n1;a\n3;c", {"0;z"}, false},
      {"the empty line, new", header + "\n1;a", {"", "2;b"}, false},
      {"an empty file", "", {"1;a"}, false},
      {"header and a line feed", header + "\n", {"1;a"}, false},
      {"a line feed at the end", header + "\n1;a\n", {"2;b"}, false},
      {"CR LF line ends", header + "\r\n1;a\r\n2;b", {"3;c"}, false},
      {"CR LF after the header only", header + "\r\n1;a", {"3;c"}, false},
      {"a byte order mark before the header", "\xEF\xBB\xBF" + header + "\n1;a", {"3;c"}, false},
      {"a data line first", "0;x\n1;a", {"3;c"}, false},
      {"a header with more after it", header + ";\n1;a", {"3;c"}, false},
      {"lines out of order", header + "\n2;b\n1;a", {"3;c"}, false},
      {"a repeated line", header + "\n1;a\n1;a", {"3;c"}, false},
  };
  for (const auto& c : cases) {
    Lines fresh = c.fresh;
    const orvin_store::MergedBody body = orvin_store::merge_row(c.text, fresh);
    // Both calls must get the same string: the runs of stored lines are views into it, and
    // appended_from goes by where they point.
    const auto from = orvin_store::appended_from(c.text, body.runs);
    EXPECT_EQ(from.has_value(), c.appends) << c.what;
    if (from) {
      // A yes alone proves little; the append must also give the very bytes of a plain rewrite.
      EXPECT_EQ(appended_text(c.text, body.runs, *from), plain_text(body.runs)) << c.what;
    }
  }
}

// The stored seconds run from 1000000000 to 1000003990 in steps of 10. So 1000009999 falls after
// them all, and 1000000015 between the second and third lines, well within the first of four
// stretches.
TEST(AppendedFrom, StretchesMergedSideBySideStillAppend) {
  const std::string text = orvin_test::big_csv_text(400, 1'000'000'000, 10);
  const std::string after = "1000009999;new";
  const std::string inside = "1000000015;new";
  const struct {
    std::string what;
    Lines fresh;
    bool appends;
  } cases[] = {
      {"after the last line", {after}, true},
      {"inside the first stretch", {inside, after}, false},
  };
  for (const auto& c : cases) {
    Lines fresh = c.fresh;
    // merge_into_text takes fresh lines that are sorted and without repeats, so the test has to
    // see to that before the call.
    orvin_store::sort_unique(fresh);
    const auto body = orvin_store::merge_into_text(text, fresh, 4);
    ASSERT_TRUE(body) << c.what;
    // One pass over the whole text needs four runs at most, in the second case: stored lines, the
    // inside line, stored lines, the last line. Four stretches give at least one run each, and the
    // new last line makes five.
    ASSERT_GT(body->runs.size(), 4u) << c.what << ": the text was not cut into stretches";
    const auto from = orvin_store::appended_from(text, body->runs);
    EXPECT_EQ(from.has_value(), c.appends) << c.what;
    if (from) {
      EXPECT_EQ(appended_text(text, body->runs, *from), plain_text(body->runs)) << c.what;
    }
  }
}

// The runs are made by hand here to pin the index itself: it is the number of leading runs that
// together cover the stored lines, or nullopt where they don't do so exactly.
TEST(AppendedFrom, RunsMustBeTheTextsOwnBytesUpToItsEnd) {
  const std::string text = header + "\n1;a\n2;b";
  const std::string_view view = text;
  // The body starts one past the header, after its line feed. "1;a" and its line feed take 4
  // bytes, which puts "2;b" at header.size() + 5.
  const std::string_view first = view.substr(header.size() + 1, 3);   // "1;a"
  const std::string_view second = view.substr(header.size() + 5, 3);  // "2;b"
  const std::string_view both = view.substr(header.size() + 1);       // "1;a\n2;b"
  // The same bytes as `both` at another address: what a run says is not enough, it must lie in the
  // text.
  const std::string copy = "1;a\n2;b";
  const struct {
    std::string what;
    Lines runs;
    std::optional<std::size_t> from;
  } cases[] = {
      {"the whole body as one run", {both, "3;c"}, 1},
      {"line by line", {first, second, "3;c"}, 2},
      {"equal bytes elsewhere", {copy, "3;c"}, std::nullopt},
      {"the last stored line left out", {first, "3;c"}, std::nullopt},
      {"the first stored line left out", {second, "3;c"}, std::nullopt},
      {"a line between the stored ones", {first, "1;b", second}, std::nullopt},
      {"the lines the other way round", {second, first}, std::nullopt},
      {"a run cut short", {view.substr(header.size() + 1, 2), "3;c"}, std::nullopt},
      {"no runs", {}, std::nullopt},
      {"nothing after the text", {both}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(orvin_store::appended_from(text, c.runs), c.from) << c.what;
}

TEST(CloneAndAppend, LeavesTheTemporaryEmptyWhereNoBlocksAreShared) {
  // /dev/shm is tmpfs, which shares no blocks between files.
  const orvin_test::ScratchDir dir(orvin_test::fast_temp_base());
  const std::string text = header + "\n1;a\n2;b";
  orvin_test::write_file(dir / "old.csv", text);
  const orvin_sys::Fd old(::open((dir / "old.csv").c_str(), O_RDONLY | O_CLOEXEC));
  // O_EXCL makes the open fail if the name exists, so the temporary surely starts empty.
  const orvin_sys::Fd temp(::open((dir / "temp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(old.valid() && temp.valid());
  // The first run covers the whole stored body, so these runs do qualify for an append. What stops
  // it is the file system or the descriptor.
  const Lines runs = {std::string_view(text).substr(header.size() + 1), "3;c"};
  const struct {
    std::string what;
    int old_fd;
  } cases[] = {
      {"a file system without shared blocks", old.get()},
      {"no old file", -1},
  };
  for (const auto& c : cases) {
    const auto result = orvin_store::clone_and_append(c.old_fd, text, runs, temp.get());
    // Not being able to clone is an ordinary outcome, not an error: the result must hold a value.
    ASSERT_TRUE(result) << c.what << ": " << result.error().text();
    EXPECT_EQ(*result, orvin_store::CloneAppend::not_possible) << c.what;
    // Seeking to the end returns the size. Both cases share one temporary, so this also shows that
    // the second starts with an empty one.
    EXPECT_EQ(::lseek(temp.get(), 0, SEEK_END), 0) << c.what;
  }
}

}  // namespace
