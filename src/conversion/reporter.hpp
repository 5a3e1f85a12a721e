#pragma once

// What directory mode tells the user while it works: its progress lines and,
// with -s, each row's table. Conversion reports through this interface only,
// so that it can run without standard output (tests record the reports) and
// so that every report of a run passes through one place.

#include <span>
#include <string_view>

namespace orvin_data {

class Reporter {
 public:
  virtual ~Reporter() = default;

  // The run starts on `directory`, the text as given on the command line.
  virtual void started(std::string_view directory) = 0;

  // The merged lines of one row, about to be written: `title` and the
  // lines, given as runs of whole lines (joined by single line feeds they
  // give every line after the header, as in store::MergedBody). Called only
  // when the run shows its tables.
  virtual void table(std::string_view title, std::span<const std::string_view> runs) = 0;

  // The row's CSV file is about to be written: `csv_path` as in the table.
  virtual void saving(std::string_view csv_path) = 0;
};

// The reports on standard output, through the checked writer (a failed write
// ends the process with status 101):
//   started  -> "parse data from directory: {directory}"
//   table    -> the title, the column line with tabs, then each line with
//               every ';' replaced by a tab
//   saving   -> "save csv data to file: {csv_path}"
// each line ended by a line feed.
class ConsoleReporter final : public Reporter {
 public:
  void started(std::string_view directory) override;
  void table(std::string_view title, std::span<const std::string_view> runs) override;
  void saving(std::string_view csv_path) override;
};

}  // namespace orvin_data
