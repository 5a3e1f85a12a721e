// The channel table: the rows, their patterns, CSV paths and titles.

#include <gtest/gtest.h>

#include "conversion/channels.hpp"

namespace {

TEST(ChannelTable, RowsInOrder) {
  // A wrong size ends the test here, before the loop indexes six rows.
  ASSERT_EQ(orvin_data::patterns_fnames_csv_data.size(), 6u);
  const std::string_view titles[] = {"ORVIN01 temperature", "ORVIN01 power", "ORVIN01 temperature setpoint",
                                     "ORVIN02 temperature", "ORVIN02 power", "ORVIN02 temperature setpoint"};
  const std::string_view suffixes[] = {"T", "P", "TSET"};
  const std::string_view types[] = {"01", "02", "06"};
  // Rows go unit by unit, three types each, so i < 3 picks the unit and i % 3 the type and suffix.
  // Row 4 gives orvin02, "02" and "P": pattern ".*data02.orvin02", file
  // "../data/orvin/orvin02_data_P.csv".
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& row = orvin_data::patterns_fnames_csv_data[i];
    const std::string unit = i < 3 ? "orvin01" : "orvin02";
    EXPECT_EQ(row.pattern, ".*data" + std::string(types[i % 3]) + "." + unit);
    EXPECT_EQ(row.csv_path, "../data/orvin/" + unit + "_data_" + std::string(suffixes[i % 3]) + ".csv");
    EXPECT_EQ(orvin_data::patterns_disp(i), titles[i]);
  }
}

}  // namespace
