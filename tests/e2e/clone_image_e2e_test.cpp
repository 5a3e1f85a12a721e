// Directory mode on a store kept on a file system that shares blocks (XFS
// with reflink, btrfs, loop-mounted from /dev/shm): a run that adds a day
// after the stored lines leaves each CSV file as a plain rewrite would, with
// the old blocks shared, and a second run over the same day changes
// nothing. Needs root; the test says why it skips otherwise.

#include <sys/stat.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loop_image.hpp"
#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orvin_test::FsKind;
using orvin_test::store_rows;
using orvin_test::StoreLayout;

class DayOnImage : public testing::TestWithParam<FsKind> {};

TEST_P(DayOnImage, AddsTheDayAfterTheStoredLinesSharingTheirBlocks) {
  std::string why;
  const auto image = orvin_test::LoopImage::make(GetParam(), why);
  if (!image) GTEST_SKIP() << why;
  const StoreLayout layout(image->root());
  const fs::path keep = layout.root() / "keep";
  fs::create_directory(keep);

  std::array<std::vector<std::string>, store_rows.size()> lines;
  std::array<std::size_t, store_rows.size()> old_size{};
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    const std::string text = orvin_test::big_csv_text(3'000, 1'600'000'000 + row, 10);
    orvin_test::write_file(layout.csv(row), text);
    // The old version keeps its blocks under a second name.
    fs::create_hard_link(layout.csv(row), keep / store_rows[row].csv);
    old_size[row] = text.size();
    lines[row] = orvin_test::data_lines_of(text);
    // The next day, in a folder of its own, after every stored line.
    for (std::uint64_t i = 0; i < 12; ++i)
      lines[row].push_back(
          orvin_test::write_data_file(layout.work() / "2020-09-14", row, 1'600'086'400 + i * 7'200, 250));
  }

  std::string progress = "parse data from directory: 2020-09-14\n";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    progress += "save csv data to file: " + StoreLayout::csv_text(row) + "\n";
  const orvin_test::RunResult expected{progress, "", 0};
  EXPECT_EQ(orvin_test::run({"-d", "2020-09-14"}, layout.work()), expected);
  std::array<struct stat, store_rows.size()> after{};
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(lines[row])) << row;
    EXPECT_GE(orvin_test::shared_bytes(layout.csv(row)), old_size[row] - 8192)
        << store_rows[row].csv << ": the old blocks were not shared";
    ASSERT_EQ(::stat(layout.csv(row).c_str(), &after[row]), 0);
  }

  EXPECT_EQ(orvin_test::run({"-d", "2020-09-14"}, layout.work()), expected);
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    struct stat again;
    ASSERT_EQ(::stat(layout.csv(row).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, after[row].st_ino) << store_rows[row].csv << " was written again";
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(lines[row])) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DayOnImage, testing::Values(FsKind::xfs, FsKind::btrfs),
                         [](const testing::TestParamInfo<FsKind>& param) {
                           return std::string(orvin_test::fs_kind_name(param.param));
                         });

}  // namespace
