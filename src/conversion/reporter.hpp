#pragma once

// What directory mode tells the user while it works: its progress lines and,
// with -s, each row's table. Conversion reports through this interface only,
// so that it can run without standard output (tests record the reports) and
// so that every report of a run passes through one place.

#include <cstddef>
#include <span>
#include <string_view>

namespace orvin_data {

// How far a run is, for a reporter that shows it while the run works.
struct RunProgress {
  enum class Stage { waiting, walking, storing };
  Stage stage = Stage::waiting;  // waiting: for another run to let go of the store
  std::size_t found = 0;         // data files matched so far
  std::size_t decoded = 0;       // of these, decoded so far
  std::string_view csv_path;     // the CSV file of the row being stored
};

class Reporter {
 public:
  virtual ~Reporter() = default;

  // How far the run is. Called every few dozen data files and at each row,
  // from the run's own thread; the default does nothing.
  virtual void progress(const RunProgress& /*progress*/) {}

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
