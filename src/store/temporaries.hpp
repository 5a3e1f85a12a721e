#pragma once

// Temporary files of the crash-safe rewrite: how they are named, and the
// clean-up of those that a killed run left behind.
//
// A CSV file "dir/name.csv" is rewritten through "dir/.name.csv.XXXXXX.tmp",
// six letters or digits in place of the X: the leading dot and the ".tmp"
// suffix keep the name out of every data file pattern and mark it as this
// program's.

#include <span>
#include <string>
#include <string_view>

namespace orvin_store {

// The mkostemps(3) template of the temporary file for `target`, the path of
// the file to be replaced: "a/b.csv" -> "a/.b.csv.XXXXXX.tmp". The suffix
// after the X is temp_suffix.
std::string temp_template(std::string_view target);
inline constexpr std::string_view temp_suffix = ".tmp";

// True when `name` is a temporary file name that write_csv_file makes for one
// of the files `csv_names`: "." name "." six letters or digits ".tmp".
bool is_temp_name(std::string_view name, std::span<const std::string_view> csv_names);

// Removes from the folder `folder_fd` every entry with a temporary file name
// of `csv_names`, left by a run that was killed while writing. Failures are
// passed over.
void remove_stale_temps(int folder_fd, std::span<const std::string_view> csv_names);

}  // namespace orvin_store
