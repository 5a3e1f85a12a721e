#pragma once

// The store as the tests see it: the six CSV files in the program's row
// order, with the data files that go into each. Written out here rather than
// taken from the program's own table, so that a change there shows as a
// failing test.

#include <array>
#include <string>
#include <string_view>

namespace orvin_test {

struct StoreRow {
  std::string_view csv;      // file name in ../data/orvin/
  std::string_view type;     // data type digits of its data files
  std::string_view unit;     // unit of its data files
  std::string_view pattern;  // the file-name pattern in failure texts
  std::string_view title;    // the title of its console table
};
inline constexpr std::array<StoreRow, 6> store_rows = {{
    {"orvin01_data_T.csv", "01", "orvin01", ".*data01.orvin01", "ORVIN01 temperature"},
    {"orvin01_data_P.csv", "02", "orvin01", ".*data02.orvin01", "ORVIN01 power"},
    {"orvin01_data_TSET.csv", "06", "orvin01", ".*data06.orvin01", "ORVIN01 temperature setpoint"},
    {"orvin02_data_T.csv", "01", "orvin02", ".*data01.orvin02", "ORVIN02 temperature"},
    {"orvin02_data_P.csv", "02", "orvin02", ".*data02.orvin02", "ORVIN02 power"},
    {"orvin02_data_TSET.csv", "06", "orvin02", ".*data06.orvin02", "ORVIN02 temperature setpoint"},
}};
inline constexpr std::string_view csv_header = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";

// The CSV path of row `row` as the program prints it: "../data/orvin/{name}".
inline std::string csv_text(std::size_t row) {
  return "../data/orvin/" + std::string(store_rows.at(row).csv);
}

}  // namespace orvin_test
