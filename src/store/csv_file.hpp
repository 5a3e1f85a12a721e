#pragma once

// The file side of the CSV store: reading a CSV file whole and replacing it
// crash-safely. The line algebra is store/lines.hpp; the stale temporaries and
// the lock are store/temporaries.hpp and store/lock.hpp.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvin_store {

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

// Reads the file at `path` whole. Fails with the bare I/O failure text, e.g.
// "No such file or directory (os error 2)", "Is a directory (os error 21)",
// or "stream did not contain valid UTF-8".
std::expected<CsvFile, std::string> read_csv_file(const char* path);

// Replaces the content of `path` by csv_header and `lines`, joined by single
// line feeds with nothing after the last (a "line" may be a run of several, as
// in MergedBody). The new content goes to a fresh temporary file beside the
// file (named as temporaries.hpp says), which is synced and renamed over it,
// then the folder is synced; a `path` that is a symbolic link keeps its link
// and the file it leads to is replaced. The new file gets `permissions`. On
// failure returns the I/O failure text ("failed to write whole buffer" for a
// write that makes no progress); the temporary file is then removed and the
// old file is left as it was.
std::expected<void, std::string> write_csv_file(const char* path, std::span<const std::string_view> lines,
                                                unsigned permissions);

}  // namespace orvin_store
