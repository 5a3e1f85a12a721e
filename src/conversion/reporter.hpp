#pragma once

// What directory mode tells the user while it works: its progress lines and,
// with -s, each row's table. Conversion reports through this interface only,
// and prints nothing itself: the driver hands it the reporter that prints
// (orvin_driver::ConsoleReporter, wrapped in TerminalProgress on a terminal),
// tests one that records the reports.

#include <cstddef>
#include <span>
#include <string_view>

namespace orvin_data {

// How far a run is, for a reporter that shows it while the run works.
struct RunProgress {
  // waiting: for another run to let go of the store (reported just before
  // the run takes the store's lock); walking: from its start; storing: the
  // row of `csv_path`.
  enum class Stage { waiting, walking, storing };
  Stage stage = Stage::walking;
  std::size_t found = 0;      // data files matched so far
  std::size_t decoded = 0;    // of these, decoded so far
  std::string_view csv_path;  // the CSV file of the row being stored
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

}  // namespace orvin_data
