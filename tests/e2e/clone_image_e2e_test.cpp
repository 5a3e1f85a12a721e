// Directory mode on a store kept on a file system that shares blocks (XFS
// with reflink, btrfs, loop-mounted from /dev/shm): a run that adds a day
// after the stored lines leaves each CSV file as a plain rewrite would, with
// the old blocks shared, and a second run over the same day changes
// nothing; where the clone is refused, the file is written whole with the
// same result. Needs root; the test says why it skips otherwise.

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

class DayOnImage : public testing::TestWithParam<FsKind> {
 protected:
  void SetUp() override {
    std::string why;
    image_ = orvin_test::LoopImage::make(GetParam(), why);
    if (!image_) GTEST_SKIP() << why;
  }
  std::unique_ptr<orvin_test::LoopImage> image_;
};

constexpr std::string_view day = "2020-09-14";

// A store of six files on the image, each kept under a second name too (so
// that its blocks stay when the run replaces it), and the next day's data
// files after every stored line: each row's lines after the run, and the
// old files' sizes.
struct DayStore {
  std::array<std::vector<std::string>, store_rows.size()> lines;
  std::array<std::size_t, store_rows.size()> old_size{};
};

DayStore make_day_store(const StoreLayout& layout) {
  DayStore store;
  const fs::path keep = layout.root() / "keep";
  fs::create_directory(keep);
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    const std::string text = orvin_test::big_csv_text(3'000, 1'600'000'000 + row, 10);
    orvin_test::write_file(layout.csv(row), text);
    fs::create_hard_link(layout.csv(row), keep / store_rows[row].csv);
    store.old_size[row] = text.size();
    store.lines[row] = orvin_test::data_lines_of(text);
    for (std::uint64_t i = 0; i < 12; ++i)
      store.lines[row].push_back(
          orvin_test::write_data_file(layout.work() / day, row, 1'600'086'400 + i * 7'200, 250));
  }
  return store;
}

orvin_test::RunResult day_run_result() {
  std::string progress = "parse data from directory: " + std::string(day) + "\n";
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    progress += "save csv data to file: " + StoreLayout::csv_text(row) + "\n";
  return {progress, "", 0};
}

TEST_P(DayOnImage, AddsTheDayAfterTheStoredLinesSharingTheirBlocks) {
  const StoreLayout layout(image_->root());
  const DayStore store = make_day_store(layout);
  EXPECT_EQ(orvin_test::run({"-d", std::string(day)}, layout.work()), day_run_result());
  std::array<struct stat, store_rows.size()> after{};
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(store.lines[row])) << row;
    EXPECT_GE(orvin_test::shared_bytes(layout.csv(row)), store.old_size[row] - 8192)
        << store_rows[row].csv << ": the old blocks were not shared";
    ASSERT_EQ(::stat(layout.csv(row).c_str(), &after[row]), 0);
  }

  EXPECT_EQ(orvin_test::run({"-d", std::string(day)}, layout.work()), day_run_result());
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    struct stat again;
    ASSERT_EQ(::stat(layout.csv(row).c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, after[row].st_ino) << store_rows[row].csv << " was written again";
    EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(store.lines[row])) << row;
  }
}

TEST_P(DayOnImage, ARefusedCloneWritesTheWholeFileWithTheSameResult) {
  if (orvin_test::strace_path().empty()) GTEST_SKIP() << "strace is not installed";
  // Every ioctl fails: the clone, and nothing else the program needs.
  for (const std::string_view errname : {"EOPNOTSUPP", "EXDEV", "EINVAL", "EIO", "ENOSPC"}) {
    const StoreLayout layout(image_->root());
    const DayStore store = make_day_store(layout);
    const auto result = orvin_test::run(
        orvin_test::traced({"-e", "trace=ioctl", "-e", "inject=ioctl:error=" + std::string(errname)},
                           {"-d", std::string(day)}, layout.work()));
    EXPECT_EQ(result, day_run_result()) << errname;
    for (std::size_t row = 0; row < store_rows.size(); ++row) {
      EXPECT_EQ(orvin_test::read_file(layout.csv(row)), orvin_test::csv_text_of(store.lines[row]))
          << errname << " " << row;
      EXPECT_EQ(orvin_test::shared_bytes(layout.csv(row)), 0u) << errname << " " << store_rows[row].csv;
    }
    EXPECT_EQ(orvin_test::names_in(layout.store()).size(), store_rows.size())
        << errname << ": a temporary is left";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, DayOnImage, testing::Values(FsKind::xfs, FsKind::btrfs),
                         [](const testing::TestParamInfo<FsKind>& param) {
                           return std::string(orvin_test::fs_kind_name(param.param));
                         });

}  // namespace
