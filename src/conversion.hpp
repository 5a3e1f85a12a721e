#pragma once

// Directory mode: the six channel rows, file discovery and the CSV store.

#include <expected>
#include <string>
#include <string_view>

namespace orvin_data {

// Converts every data file under `directory` into the six CSV files of the
// store under ../data/orvin/. Prints its progress lines (and, with `show`,
// each file's lines as a table) on standard output. Returns nothing on
// success, or the one failure text that ended the run.
std::expected<void, std::string> parse_data_dir(std::string_view directory, bool show);

}  // namespace orvin_data
