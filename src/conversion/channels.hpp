#pragma once

// The six channel rows of directory mode: which data files belong to each CSV
// file of the store, where that file lives and how the console titles it.

#include <array>
#include <cstddef>
#include <string_view>

namespace orvin_data {

struct ChannelRow {
  std::string_view pattern;   // regular expression searched in a data file's name
  std::string_view csv_path;  // relative to the working directory
  std::string_view title;     // heading of the row's console table
};

// The rows in the order in which a run processes, reports and writes them.
inline constexpr std::array<ChannelRow, 6> patterns_fnames_csv_data = {{
    {".*data01.orvin01", "../data/orvin/orvin01_data_T.csv", "ORVIN01 temperature"},
    {".*data02.orvin01", "../data/orvin/orvin01_data_P.csv", "ORVIN01 power"},
    {".*data06.orvin01", "../data/orvin/orvin01_data_TSET.csv", "ORVIN01 temperature setpoint"},
    {".*data01.orvin02", "../data/orvin/orvin02_data_T.csv", "ORVIN02 temperature"},
    {".*data02.orvin02", "../data/orvin/orvin02_data_P.csv", "ORVIN02 power"},
    {".*data06.orvin02", "../data/orvin/orvin02_data_TSET.csv", "ORVIN02 temperature setpoint"},
}};

// Display title of row `row` (0-based); the titles are paired with the rows
// by position.
constexpr std::string_view patterns_disp(std::size_t row) {
  return patterns_fnames_csv_data[row].title;
}

// The folder that holds all six CSV files; a run locks it while it works.
inline constexpr std::string_view store_folder = "../data/orvin/";

}  // namespace orvin_data
