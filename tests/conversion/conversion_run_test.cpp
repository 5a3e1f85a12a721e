// Directory mode in the test process, its reports taken by a recording
// reporter instead of standard output.

#include "conversion/conversion.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/store_fixture.hpp"

namespace {

using orvin_test::store_rows;

class RecordingReporter final : public orvin_data::Reporter {
 public:
  void started(std::string_view directory) override {
    reports.push_back("started " + std::string(directory));
  }
  void table(std::string_view title, std::span<const std::string_view> runs) override {
    std::string text = "table " + std::string(title) + ":";
    for (const std::string_view run : runs) text.append(" [").append(run).append("]");
    reports.push_back(text);
  }
  void saving(std::string_view csv_path) override { reports.push_back("saving " + std::string(csv_path)); }

  std::vector<std::string> reports;
};

class ConversionRun : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chdir(layout_.work().c_str()), 0) << std::strerror(errno); }
  void TearDown() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0) << std::strerror(errno); }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  orvin_test::StoreLayout layout_;
};

TEST_F(ConversionRun, ReportsGoToTheReporterOnly) {
  std::vector<std::string> lines;
  for (std::size_t row = 0; row < store_rows.size(); ++row)
    lines.push_back(orvin_test::write_data_file(layout_.work() / "tree", row, 1'700'000'000 + row, 5));
  RecordingReporter reporter;
  testing::internal::CaptureStdout();
  const auto result = orvin_data::parse_data_dir("tree", true, reporter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> expected{"started tree"};
  for (std::size_t row = 0; row < store_rows.size(); ++row) {
    expected.push_back("table " + std::string(store_rows[row].title) + ": [" + lines[row] + "]");
    expected.push_back("saving " + orvin_test::csv_text(row));
  }
  EXPECT_EQ(reporter.reports, expected);
}

TEST_F(ConversionRun, FailureComesBackAfterTheReportsBeforeIt) {
  orvin_test::write_data_file(layout_.work() / "tree", 0, 1'700'000'000, 5);
  RecordingReporter reporter;
  testing::internal::CaptureStdout();
  const auto result = orvin_data::parse_data_dir("tree", false, reporter);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Error searching files for pattern (.*data02.orvin01): files not found in directory tree");
  EXPECT_EQ(reporter.reports,
            (std::vector<std::string>{"started tree", "saving " + orvin_test::csv_text(0)}));
}

}  // namespace
