#pragma once

// A CSV file's new version written as its old one with lines added at its
// end. In the common case every new line sorts after the last stored line
// (data files arrive in time order), and the new version is then the old
// bytes, a line feed and the new lines. Where the file system shares blocks
// between files (XFS with reflink, btrfs), the temporary file is made by
// cloning the old file, and only the new lines are written: a run that adds
// a day to a store of millions of lines writes that day, not the store.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "sys/io_text.hpp"

namespace orvin_store {

// Where the lines added after `text` begin in `runs`: the index i such that
// the file text made from `runs` (csv_header, then a line feed and a run for
// each run) is exactly `text`, then a line feed and a run for each run from
// i on. Told from where the runs point, without comparing bytes: the runs
// before i must be `text`'s own bytes after its csv_header, one after the
// other with one line feed between two, up to the end of `text`; a
// `text` that is csv_header alone gives 0. Nothing for a text of any other
// form (empty, another first line, a line feed at the end) and for runs
// that put a line before the end of `text` or are not views into it.
//   text "H\na\nb", runs {"a\nb" in text, "c"}        -> 1
//   text "H\na\nb", runs {"a" in text, "b" in text, "c"} -> 2
//   text "H",       runs {"a", "b"}                   -> 0
//   text "H\na\nc", runs {"a" in text, "b", "c" in text} -> nothing
std::optional<std::size_t> appended_from(std::string_view text, std::span<const std::string_view> runs);

// Writes `head`, then a line feed and each of `lines`, to `fd`, gathered
// into pieces of about 1 MiB; a longer line (a long run of a mapped file)
// goes out on its own. Fails with the errno of the write or write_zero_text.
std::expected<void, orvin_sys::IoError> write_joined_lines(int fd, std::string_view head,
                                                           std::span<const std::string_view> lines);

enum class CloneAppend {
  done,          // the temporary holds the whole new content
  not_possible,  // nothing written: the temporary is empty, at offset 0
};

// Fills the empty temporary file `temp_fd` (open for writing, at offset 0)
// with the content made from `runs` when that is `old_text` plus lines at
// its end (appended_from) and the old file `old_fd` (open for reading,
// -1 for none), whose content was read as `old_text`, can be cloned: the
// clone is checked to be `old_text`'s size, and the lines are written after
// it. A clone that the file system refuses (EOPNOTSUPP, EXDEV, EINVAL, any
// failure) or whose size differs (the file changed since it was read) is
// undone, and not_possible comes back; the caller then writes the content
// itself, and checks as always that the file is still the version read.
// Fails with the errno of a call that checks, undoes or extends the clone
// (fstat, ftruncate, lseek, the writes of the new lines) or with
// write_zero_text; the temporary then holds part of the content.
std::expected<CloneAppend, orvin_sys::IoError> clone_and_append(int old_fd, std::string_view old_text,
                                                                std::span<const std::string_view> runs,
                                                                int temp_fd);

}  // namespace orvin_store
