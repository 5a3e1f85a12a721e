#pragma once

// The file side of the CSV store: reading a CSV file whole and replacing it
// crash-safely with the merge of one version of it that really existed. The
// line algebra is store/lines.hpp, store/sort.hpp and store/merge.hpp; the
// stamp of a version and when it can be trusted, store/file_stamp.hpp; the
// stale temporaries and the lock are store/temporaries.hpp and
// store/lock.hpp.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/attributes.hpp"
#include "store/file_stamp.hpp"
#include "store/guarded_map.hpp"
#include "store/lines.hpp"
#include "store/merge.hpp"
#include "sys/fd.hpp"
#include "sys/safe_path.hpp"

namespace orvin_store {

// The failure text of a CSV file that is not a regular file (device, FIFO,
// socket, or a link to one).
inline constexpr std::string_view not_regular_text = "not a regular file";

// The failure text of a CSV path on whose way a symbolic link lies in a
// folder that everyone may write to and that has the sticky bit (as /tmp),
// owned by neither this process's user nor the folder's owner: at any
// folder of the path, at the file itself, or at any hop of a link's chain
// (sys/safe_path.hpp). Another user may have planted it there, so it is not
// followed, for reading or writing.
inline constexpr std::string_view planted_link_text = orvin_sys::planted_link_text;

// The failure text of a CSV file that another process kept changing while a
// run merged it: after max_remerges merges again it is left as it was.
inline constexpr std::string_view kept_changing_text = "the file kept changing while it was merged";
inline constexpr int max_remerges = 3;

// The whole content of a CSV file, mapped into memory (read into it where the
// file cannot be mapped), with its stamp and attributes as read. Move-only;
// `text` lives as long as the object.

class CsvFile {
 public:
  // The whole content, valid UTF-8; a UTF-8 byte order mark before a first
  // line that is the header (as some editors save it) is left out, so that
  // the line counts as the header.
  std::string_view text;
  FileAttributes attributes;
  FileStamp stamp;
  // The file began with a byte order mark that `text` leaves out: its
  // bytes are not `text`, so the file is rewritten even when no line is new.
  bool byte_order_mark = false;
  // `stamp` shows every change made while CLOCK_REALTIME_COARSE reads below
  // this (nanoseconds since 1970); from then on a change could leave it as
  // it was. The end of time when the clock had passed the file's change
  // time as it was read (for times kept in whole seconds, or two on FAT, the
  // end of that second: the stamp is taken again once the clock is past
  // it); that change time when it lay ahead of the clock (the clock was set
  // back, or a file server's runs ahead); the start of time when the file
  // kept changing while it was read.
  std::int64_t stamp_trusted_before_ns = 0;

  // True when the mapping lost pages to a truncation since it was read:
  // `text` is then not the file's and must not be written anywhere.
  bool damaged() const { return map_.damaged(); }

  // The bytes of `text` held in memory of the process's own: none for a
  // mapped file (its pages are the file's, which the kernel may drop), the
  // whole text for a file that could not be mapped.
  std::size_t copied_bytes() const { return buffer_ ? buffer_->size() : 0; }

 private:
  // The file side in csv_file.cpp: reading into the object, and the old
  // file kept across a rename.
  friend struct CsvFileAccess;

  GuardedMap map_;
  std::unique_ptr<std::string> buffer_;
  // The old file, held open across a rename that another process's change
  // to it had just missed, and the file the rename put in its place.
  struct Renamed {
    orvin_sys::Fd old;
    dev_t device = 0;
    ino_t inode = 0;
  } renamed_;
  // `text` is that old file's, not the one at the path: it cannot be cloned.
  bool text_from_renamed_ = false;
};

// The folders a run has synced: one sync makes every entry of a folder
// durable, so a row that writes nothing need not sync a folder that an
// earlier row of the run synced already. One per run, passed to each write;
// used by one thread at a time.
class SyncedFolders {
 public:
  bool contains(dev_t device, ino_t inode) const;
  void add(dev_t device, ino_t inode);

 private:
  std::vector<std::pair<dev_t, ino_t>> folders_;
};

// Reads the file at `path` whole, following its links by the rule of
// sys/safe_path.hpp, and opened as the very file the walk found (an entry
// swapped meanwhile is walked to again). Fails with the bare I/O
// failure text, e.g. "No such file or directory (os error 2)", "Is a
// directory (os error 21)", "stream did not contain valid UTF-8",
// "Cannot allocate memory (os error 12)", with not_regular_text for
// anything but a regular file or a folder, before anything is read from it
// (opening it never blocks), with planted_link_text, before anything is
// opened, or, for an entry swapped at every one of four walks, with the text
// of EAGAIN. A file truncated while it is read is read again (up to four
// reads in all) before anything is made of it. Where the file's times carry
// no sub-second part and it changed within the current second (two on FAT),
// the read waits until the clock is past that second.
std::expected<CsvFile, std::string> read_csv_file(const char* path);

// What to merge again after replace_if_unchanged gave `changed` for
// `previous`: read_csv_file(path), but where the change was made to the old
// file in the moment before the rename (the new content is in place), the
// old file's text as changed, with the stamp of the file the rename put in
// place, so that the next try replaces that one; the old file is read
// again when it is written to while it is read. Fails as read_csv_file.
std::expected<CsvFile, std::string> read_csv_file_again(const char* path, CsvFile& previous);

enum class ReplaceOutcome {
  written,  // the file holds the new content (or already held it)
  changed,  // another process changed it since it was read: merge again
};

// Replace if unchanged: replaces the CSV file `path` by `body` (csv_header,
// then its runs, joined by single line feeds, nothing after the last), where
// `file` is what read_csv_file gave for `path` and `body` is
// merge_row(file.text, fresh), but only while the file is still the version
// read. The caller merges again when it gets `changed`: the loop of reading
// and merging again (max_remerges, kept_changing_text) is the caller's, so
// that what it shows of a merge is what gets written.
//
// One call, not a write of the temporary file before the caller shows its
// merge and a rename after: a failed write to standard output ends the
// process at once, and would leave that temporary file in the store folder.
// So the caller shows a merge, then calls this, and on `changed` shows the
// new merge before it tries again.
//
// The steps: the real file behind `path` (a link is kept, and where it
// leads is replaced; a link refused as planted_link_text fails); its folder
// opened (a folder that cannot be opened for its sync fails before
// anything is made); the new content to a fresh temporary file beside the
// real file, with the old file's owner, group, ACL, user extended
// attributes and mode, synced; the check that the file is still the version
// read (a change since, a truncation that damaged `file`'s mapping, or a
// stamp that can no longer tell give `changed`, and the temporary goes);
// the rename over the file (an exchange of the two names where the file
// system can, so that what stood at the path is seen, then removed; a plain
// rename for a file that has vanished or a file system that cannot); the
// folder synced; the old file, held open since before the check, checked
// once more: when another process wrote to it (size or modification time),
// or renamed another file over it, in the moment between the check and the
// rename, the new content stays in place, `changed` comes back and `file`
// keeps that file for read_csv_file_again. A file that has vanished since
// it was read is created. Every folder on the way and every link is
// followed by the rule of sys/safe_path.hpp; nothing is opened by a path
// that follows a link.
//
// When `body.unchanged` (and the file needs no rewrite for a byte order
// mark), nothing is written and only the folder is synced, unless `synced`
// holds it already: a run whose folder sync failed after its rename thus
// syncs it again. Each folder synced goes into `synced`.
//
// On failure returns the bare I/O failure text ("failed to write whole
// buffer" for a write that makes no progress, "File too large (os error
// 27)" past the process's file size limit, "Cannot allocate memory (os
// error 12)" when memory runs out, the text of a failed lstat of `path`);
// the temporary file is removed and the old file is left as it was, except
// when the folder sync after the rename, or the fstat of the old file after
// it, fails: the file then holds its new content.
std::expected<ReplaceOutcome, std::string> replace_if_unchanged(const char* path, CsvFile& file,
                                                                const MergedBody& body,
                                                                SyncedFolders& synced);

// A row's new content, written beside its CSV file ahead of the row's turn:
// the first half of replace_if_unchanged (the temporary file made, written
// and synced), kept for finish_replace to put in place at the turn. Dropped
// unfinished, it removes its temporary file. Move-only.
struct WrittenBeside;
class PreparedReplace {
 public:
  explicit PreparedReplace(std::unique_ptr<WrittenBeside> written);
  PreparedReplace(PreparedReplace&&) noexcept;
  PreparedReplace& operator=(PreparedReplace&&) noexcept;
  ~PreparedReplace();

 private:
  friend struct CsvFileAccess;
  std::unique_ptr<WrittenBeside> written_;
};

// replace_if_unchanged's first half for `path`, `file` and `body`, on any
// thread: nothing when that half did not go through whole (a failure of
// any kind, a change since `file` was read, a body that writes nothing):
// the caller then calls replace_if_unchanged at the row's turn, which
// meets the same failure, if it is one, and reports it itself. Nothing is
// printed and nothing but the temporary file is made; `file` is only read.
std::optional<PreparedReplace> prepare_replace(const char* path, const CsvFile& file, const MergedBody& body);

// The rest of replace_if_unchanged for what prepare_replace made of `file`:
// the check that the file is still the version read, the rename, the sync
// of the folder and the look at the old file after it; the outcomes and
// failures are replace_if_unchanged's.
std::expected<ReplaceOutcome, std::string> finish_replace(PreparedReplace prepared, CsvFile& file,
                                                          SyncedFolders& synced);

// The same for a file that was not read before: `lines` as the body, mode
// `permissions`, no check of the version; never `changed`.
std::expected<void, std::string> write_csv_file(const char* path, std::span<const std::string_view> lines,
                                                unsigned permissions);

}  // namespace orvin_store
