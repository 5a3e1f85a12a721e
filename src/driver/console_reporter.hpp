#pragma once

// The reports of a directory run on standard output: the driver's printer of
// what the run tells the user.

#include <span>
#include <string_view>

#include "conversion/reporter.hpp"

namespace orvin_driver {

// The reports on standard output, through the checked writer (a failed write
// ends the process with status 101):
//   started  -> "parse data from directory: {directory}"
//   table    -> the title, the column line with tabs, then each line with
//               every ';' replaced by a tab
//   saving   -> "save csv data to file: {csv_path}"
// each line ended by a line feed. Progress is not shown here (see
// orvin_data::TerminalProgress).
class ConsoleReporter final : public orvin_data::Reporter {
 public:
  void started(std::string_view directory) override;
  void table(std::string_view title, std::span<const std::string_view> runs) override;
  void saving(std::string_view csv_path) override;
};

}  // namespace orvin_driver
