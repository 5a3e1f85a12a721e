#pragma once

// The CSV store: reading, splitting, merging and crash-safe rewriting of the
// CSV files, and the lock that keeps two runs apart.
//
// Lines are compared as byte strings: the first differing byte decides, taken
// as an unsigned value, and a line that begins a longer one comes first (the
// order of std::string_view's operator<).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvin_data {

inline constexpr std::string_view csv_header = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";

// Appends the lines of `text` to `lines`, as views into `text`: a line ends at
// a line feed, and a carriage return directly before that line feed is
// dropped with it; any other carriage return stays in its line. A last line
// without a line feed counts, a line feed at the very end makes no empty last
// line, empty lines in between are empty views; "" gives no line.
// Returns true when `text` is exactly its lines joined by single line feeds
// (no CR LF line end, no line feed at the end).
bool split_lines(std::string_view text, std::vector<std::string_view>& lines);

// True for the header line as read: csv_header, alone or followed by one CR.
bool is_header_line(std::string_view line);

// True when every line is less than the next one (sorted, no repeats).
bool is_strictly_ascending(std::span<const std::string_view> lines);

// Sorts `lines` in ascending order and removes repeats: what std::sort then
// std::unique give, faster on lines that differ early.
void sort_unique(std::vector<std::string_view>& lines);

// Merges `fresh` into `lines`: afterwards `lines` holds every distinct line of
// both, once each, in ascending order -- what std::sort then std::unique give
// on the two lists put together. When `lines` is already strictly ascending
// only `fresh` is sorted and its missing lines are merged in; otherwise the
// whole list is sorted. `fresh` is left in an unspecified order. Returns true
// when `lines` came out exactly as it went in (already strictly ascending and
// every fresh line already present).
bool merge_lines(std::vector<std::string_view>& lines, std::vector<std::string_view>& fresh);

// The whole content of a CSV file, mapped into memory (read into it where the
// file cannot be mapped). Move-only; `text` lives as long as the object.
class CsvFile {
 public:
  CsvFile() = default;
  ~CsvFile();
  CsvFile(CsvFile&& other) noexcept;
  CsvFile& operator=(CsvFile&& other) noexcept;
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  std::string_view text;        // the whole content, valid UTF-8
  unsigned permissions = 0644;  // the file's permission bits

 private:
  friend std::expected<CsvFile, std::string> read_csv_file(const char* path);
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::unique_ptr<std::string> buffer_;
};

// The merged body of a CSV file as runs of whole lines: joined by single line
// feeds they give every line after the header. A run is a single line, or a
// long stretch of a file's own text that holds many lines.
struct MergedBody {
  std::vector<std::string_view> runs;
  bool unchanged = false;  // the file's text would come out byte for byte the same
};

// The fast merge for a file as this program writes it: `text` is empty (a new
// file), csv_header alone, or csv_header, a line feed and lines that are strictly ascending,
// with no CR before a line feed and no line feed at the end. In one pass over
// `text` it checks that form and finds where each line of `fresh` (sorted,
// no repeats) goes; lines already present are left out. The runs point into
// `text` and `fresh`. Returns nothing when `text` has another form: then the
// caller splits, sorts and merges the lines itself. With `parts` above 1
// the pass is split into up to that many stretches of lines, run side by
// side; the result is the same (only the cut of the runs may differ).
std::optional<MergedBody> merge_into_text(std::string_view text, std::span<const std::string_view> fresh,
                                          std::size_t parts = 1);

// Reads the file at `path` whole. Fails with the bare I/O failure text, e.g.
// "No such file or directory (os error 2)", "Is a directory (os error 21)",
// or "stream did not contain valid UTF-8".
std::expected<CsvFile, std::string> read_csv_file(const char* path);

// Replaces the content of `path` by csv_header and `lines`, joined by single
// line feeds with nothing after the last (a "line" may be a run of several, as
// in MergedBody). The new content goes to a fresh
// temporary file beside the file, which is synced and renamed over it, then
// the folder is synced; a `path` that is a symbolic link keeps its link and
// the file it leads to is replaced. The new file gets `permissions`. On
// failure returns the I/O failure text ("failed to write whole buffer" for a
// write that makes no progress); the temporary file is then removed and the
// old file is left as it was.
std::expected<void, std::string> write_csv_file(const char* path, std::span<const std::string_view> lines,
                                                unsigned permissions);

// True when `name` is a temporary file name that write_csv_file makes for one
// of the files `csv_names`: "." name "." six letters or digits ".tmp".
bool is_temp_name(std::string_view name, std::span<const std::string_view> csv_names);

// Removes from the folder `folder_fd` every entry with a temporary file name
// of `csv_names`, left by a run that was killed while writing. Failures are
// passed over.
void remove_stale_temps(int folder_fd, std::span<const std::string_view> csv_names);

// An exclusive flock on a folder, held from construction (which waits for
// another holder) to destruction. A folder that cannot be opened gives no
// lock and no failure: fd() is then -1.
class StoreLock {
 public:
  explicit StoreLock(const char* folder);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace orvin_data
