// The gathering's count of the read-ahead budget: once a walk is done, what
// it holds reserved is exactly what the later rows hold, and never more
// than the budget, whether the walk was one or shared between threads.

#include "conversion/gathering/gatherer.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "conversion/channels.hpp"
#include "conversion/gathering/shared_walk.hpp"
#include "discovery/patterns.hpp"
#include "support/store_fixture.hpp"

namespace orvin_data {
namespace {

class SilentReporter final : public Reporter {
 public:
  void started(std::string_view) override {}
  void table(std::string_view, std::span<const std::string_view>) override {}
  void saving(std::string_view) override {}
};

class GatheredBudget : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chdir(layout_.work().c_str()), 0) << std::strerror(errno);
    for (std::uint64_t i = 0; i < 1200; ++i) {
      const auto folder =
          layout_.work() / "tree" / ("day" + std::to_string(i % 9)) / (i % 4 == 0 ? "sub" : "");
      orvin_test::write_data_file(folder, i % orvin_test::store_rows.size(), 1'700'000'000 + i, 5);
    }
  }
  void TearDown() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0) << std::strerror(errno); }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  orvin_test::StoreLayout layout_;
};

TEST_F(GatheredBudget, WhatIsReservedIsWhatTheLaterRowsHold) {
  std::array<std::string_view, row_count> texts{};
  for (std::size_t i = 0; i < row_count; ++i) texts[i] = patterns_fnames_csv_data[i].pattern;
  const PatternSet patterns(texts);
  SilentReporter reporter;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    for (const std::size_t budget :
         {std::size_t{0}, std::size_t{400}, std::size_t{20'000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, budget " + std::to_string(budget));
      RunSettings settings;
      settings.read_ahead_budget = budget;
      settings.walk_threads = threads;
      orvin_data::Run run{"tree", false, patterns, reporter, settings, false, {}, {}};
      Gathered gathered;
      const bool shared = gather_shared(run, gathered);
      EXPECT_EQ(shared, threads > 1);
      if (!shared) gather(run, 0, LaterRows::gathered, gathered);
      ASSERT_FALSE(gathered.rows[0].failure);
      std::size_t held = 0;
      std::size_t recorded = 0;
      for (std::size_t index = 1; index < row_count; ++index) {
        held += gathered.rows[index].bytes;
        recorded += gathered.rows[index].record.size();
      }
      EXPECT_EQ(run.held.read_ahead.reserved(), held);
      EXPECT_LE(held, budget);
      // Some rows were held or recorded (with a budget this small, records
      // of this many files go past their own budget: walked again).
      if (budget >= 20'000) {
        EXPECT_GT(held + recorded, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace orvin_data
