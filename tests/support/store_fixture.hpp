#pragma once

// Helpers for fault tests of directory mode: a scratch store laid out as the
// program expects it, data files and big CSV files made quickly, and child
// processes that can be killed, run as another user or measured.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvin_test {

// One CSV file of the store, with the data type digits and the unit of the
// data files that go into it, in the program's row order.
struct StoreRow {
  std::string_view csv;
  std::string_view type;
  std::string_view unit;
};
inline constexpr std::array<StoreRow, 6> store_rows = {{
    {"orvin01_data_T.csv", "01", "orvin01"},
    {"orvin01_data_P.csv", "02", "orvin01"},
    {"orvin01_data_TSET.csv", "06", "orvin01"},
    {"orvin02_data_T.csv", "01", "orvin02"},
    {"orvin02_data_P.csv", "02", "orvin02"},
    {"orvin02_data_TSET.csv", "06", "orvin02"},
}};
inline constexpr std::string_view csv_header = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";

// A fresh directory under `base`, removed with all its contents (folders
// without permissions included) when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// /dev/shm when it is a usable folder (a RAM file system: no disk traffic
// for the big stores), else the system's temporary folder.
std::filesystem::path fast_temp_base();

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
  static std::string csv_text(std::size_t row);

 private:
  ScratchDir dir_;
};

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

// A child process running the built program.
struct ChildOptions {
  ChildOptions(std::vector<std::string> arguments, std::filesystem::path working_dir,
               std::filesystem::path out_file = {}, std::filesystem::path err_file = {},
               std::optional<uid_t> as_user = {})
      : args(std::move(arguments)),
        cwd(std::move(working_dir)),
        out(std::move(out_file)),
        err(std::move(err_file)),
        user(as_user) {}

  std::vector<std::string> args;  // after argv[0]
  std::filesystem::path cwd;      // empty: the test's own
  std::filesystem::path out;      // file for standard output; empty: /dev/null
  std::filesystem::path err;      // file for standard error; empty: /dev/null
  std::optional<uid_t> user;      // run as this user and its group (the test must be root)
  int out_fd = -1;                // when set, standard output is this descriptor instead of `out`
};

struct ChildExit {
  int status = -1;       // exit status, or 128 + signal number
  long max_rss_kib = 0;  // peak resident size of the child
};

// Status of a child that could not take on the requested user.
inline constexpr int cannot_switch_user_status = 125;

pid_t start_child(const ChildOptions& options);
ChildExit wait_child(pid_t pid);

// Starts, waits, and returns the exit; stdout/stderr go where `options` say.
ChildExit run_child(const ChildOptions& options);

}  // namespace orvin_test
