#pragma once

// The file side of the CSV store: reading a CSV file whole and replacing it
// crash-safely with the merge of one version of it that really existed. The
// line algebra is store/lines.hpp; the stale temporaries and the lock are
// store/temporaries.hpp and store/lock.hpp.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/attributes.hpp"
#include "store/guarded_map.hpp"
#include "store/lines.hpp"

namespace orvin_store {

// What tells one version of a file from another: a change in place, lines
// appended, a truncation or a replacement by rename each change one of these.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The failure text of a CSV file that is not a regular file (device, FIFO,
// socket, or a link to one).
inline constexpr std::string_view not_regular_text = "not a regular file";

// The failure text of a CSV file that another process kept changing while a
// run merged it: after max_remerges merges it is left as it was.
inline constexpr std::string_view kept_changing_text = "the file kept changing while it was merged";
inline constexpr int max_remerges = 3;

// The whole content of a CSV file, mapped into memory (read into it where the
// file cannot be mapped), with its stamp and attributes as read. Move-only;
// `text` lives as long as the object.
class CsvFile {
 public:
  std::string_view text;  // the whole content, valid UTF-8
  FileAttributes attributes;
  FileStamp stamp;

  // True when the mapping lost pages to a truncation since it was read:
  // `text` is then not the file's and must not be written anywhere.
  bool damaged() const { return map_.damaged(); }

 private:
  friend std::expected<CsvFile, std::string> read_csv_file(const char* path);
  GuardedMap map_;
  std::unique_ptr<std::string> buffer_;
};

// Reads the file at `path` (following links) whole. Fails with the bare I/O
// failure text, e.g. "No such file or directory (os error 2)", "Is a
// directory (os error 21)", "stream did not contain valid UTF-8",
// "Cannot allocate memory (os error 12)", or with not_regular_text for
// anything but a regular file or a folder, before anything is read from it
// (opening it never blocks). A file truncated while it is read is read
// again.
std::expected<CsvFile, std::string> read_csv_file(const char* path);

// Replaces the CSV file `path` by `body` (csv_header, then its runs, joined
// by single line feeds, nothing after the last), where `file` is what
// read_csv_file gave for `path` and `body` is merge_row(file.text, fresh).
//
// The folder is opened first (a folder that cannot be opened for its sync
// fails before anything is made); the new content goes to a fresh temporary
// file beside the real file (a `path` that is a symbolic link keeps its
// link), which gets the old file's owner, group, ACL, user extended
// attributes and mode, is synced, and is renamed over the file; then the
// folder is synced. Just before the rename the file's stamp is checked
// against `file.stamp`: when another process has changed or replaced it,
// the file is read again and `file` and `body` become the new version and
// its merge with `fresh`, up to max_remerges times; after that the file is
// left as it was and the failure is kept_changing_text. A file that has
// vanished since it was read is created.
//
// When `body.unchanged`, nothing is written and only the folder is synced
// (unless this process has synced it already): a run whose folder sync
// failed after its rename thus syncs it again.
//
// On failure returns the bare I/O failure text ("failed to write whole
// buffer" for a write that makes no progress, "Cannot allocate memory (os
// error 12)" when memory runs out); the temporary file is removed and the
// old file is left as it was, except when the folder sync after the rename
// fails: the file then holds its new content.
std::expected<void, std::string> write_csv_file(const char* path, CsvFile& file, MergedBody& body,
                                                std::vector<std::string_view>& fresh);

// The same for a file that was not read before: `lines` as the body, mode
// `permissions`, no stamp check.
std::expected<void, std::string> write_csv_file(const char* path, std::span<const std::string_view> lines,
                                                unsigned permissions);

}  // namespace orvin_store
