#pragma once

// Helpers for tests of directory mode: the one scratch store laid out as the
// program expects it, the program run in it with the lines it prints, and
// data files and big CSV files made quickly.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/scratch.hpp"
#include "support/store_table.hpp"

namespace orvin_test {

// root/work is the program's working directory and root/data/orvin the
// store folder with the six CSV files (created empty); data trees go under
// root/work.
class StoreLayout {
 public:
  explicit StoreLayout(const std::filesystem::path& base = fast_temp_base());
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path work() const { return root() / "work"; }
  std::filesystem::path store() const { return root() / "data" / "orvin"; }
  std::filesystem::path csv(std::size_t row) const { return store() / store_rows.at(row).csv; }
  // The CSV path as the program prints it: "../data/orvin/{name}".
  static std::string csv_text(std::size_t row) { return orvin_test::csv_text(row); }

 private:
  ScratchDir dir_;
};

// Holds the store's lock, as another run does, for `held` from its
// construction: a run started meanwhile waits for it, busy, that long.
// Throws with the cause when the store folder cannot be locked.
class OtherRunHoldsTheStore {
 public:
  OtherRunHoldsTheStore(const StoreLayout& layout, std::chrono::milliseconds held);
  ~OtherRunHoldsTheStore();
  OtherRunHoldsTheStore(const OtherRunHoldsTheStore&) = delete;
  OtherRunHoldsTheStore& operator=(const OtherRunHoldsTheStore&) = delete;

 private:
  std::thread release_;
};

// "save csv data to file: ../data/orvin/{name}\n": the line a run prints
// before it writes row `row`'s CSV file.
std::string saved_line(std::size_t row);

// What a directory run over `tree` prints up to the write of its first
// `rows` rows: "parse data from directory: {tree}" and their saved lines
// (all six: the whole output of a run that succeeds).
std::string progress_of(std::string_view tree, std::size_t rows = store_rows.size());

// How run_in() starts the program, beyond its arguments.
struct RunSetting {
  // Shell commands run first, such as "ulimit -n 20"; the shell then
  // becomes the program.
  std::string shell_prefix{};
  std::vector<std::string> env{};  // the whole environment, "NAME=value"
  bool as_nobody = false;          // as RunOptions::as_nobody
  std::optional<StreamEnds> stderr_ends{};
};

// Runs the program with `args` in the layout's working directory, its
// output captured.
RunResult run_in(const StoreLayout& layout, std::vector<std::string> args, RunSetting setting = {});

// "SSSSSSSSSS.MMM.xxxdataTT.UUUUUUU": a 32-byte data file name.
std::string data_file_name(std::uint64_t seconds, unsigned mks, std::string_view type, std::string_view unit);

// The six channel values of a data file of `type`, varied by `seed`.
std::string data_payload(std::string_view type, std::uint64_t seed);

// Writes the data file for `row` at `folder`/name and returns its data line
// as the decoder makes it.
std::string write_data_file(const std::filesystem::path& folder, std::size_t row, std::uint64_t seconds,
                            unsigned mks);

// A CSV text: the header, then `count` distinct data lines in order, whose
// seconds start at `first_seconds` and step by `step`; no final line feed.
std::string big_csv_text(std::size_t count, std::uint64_t first_seconds, std::uint64_t step);

// The CSV text the store holds for these data lines: the header, then the
// lines sorted as byte strings without repeats, no final line feed.
std::string csv_text_of(std::vector<std::string> lines);

// The data lines of a CSV text: every line but the first.
std::vector<std::string> data_lines_of(std::string_view csv_text);

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace orvin_test
