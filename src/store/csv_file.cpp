#include "store/csv_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "store/clone_append.hpp"
#include "store/file_stamp.hpp"
#include "store/temporaries.hpp"
#include "sys/failure.hpp"
#include "sys/fd.hpp"
#include "sys/parallel.hpp"
#include "sys/safe_path.hpp"
#include "sys/utf8.hpp"

namespace orvin_store {

// What the file side does with a CsvFile's own members.
struct CsvFileAccess {
  enum class Read : std::uint8_t { done, again };
  // Takes the stamp and attributes of `stamp_fd` and the text of
  // `content_fd` (the same descriptor, but for a file read again after a
  // change in the moment of the rename); `again` for a mapping damaged
  // while it was checked, unless `last_try`.
  static std::expected<Read, std::string> read_from(CsvFile& file, int stamp_fd, int content_fd,
                                                    bool last_try);
  static CsvFile::Renamed& renamed(CsvFile& file) { return file.renamed_; }
  static bool& text_from_renamed(CsvFile& file) { return file.text_from_renamed_; }
  static bool text_from_renamed(const CsvFile& file) { return file.text_from_renamed_; }
  static std::unique_ptr<WrittenBeside>& written(PreparedReplace& prepared) { return prepared.written_; }
};

namespace {

constexpr int max_reads = 4;

std::unexpected<std::string> io_failure(int errnum) {
  return std::unexpected(orvin_sys::io_error_text(errnum));
}

std::unexpected<std::string> io_failure(const orvin_sys::IoError& error) {
  return std::unexpected(error.text());
}

// The header and the lines.
std::expected<void, orvin_sys::IoError> write_content(int fd, std::span<const std::string_view> lines) {
  return write_joined_lines(fd, csv_header, lines);
}

// The temporary's content: a clone of the old file and the lines added at
// its end where the file system allows it, else the whole content.
std::expected<void, orvin_sys::IoError> write_temporary(int old_fd, std::string_view old_text,
                                                        std::span<const std::string_view> runs, int temp_fd) {
  auto cloned = clone_and_append(old_fd, old_text, runs, temp_fd);
  if (!cloned) return std::unexpected(cloned.error());
  if (*cloned == CloneAppend::done) return {};
  return write_content(temp_fd, runs);
}

// is_valid_utf8, side by side over stretches of lines: a line feed is a
// whole character, so a text is valid exactly when each stretch is.
bool is_valid_utf8_in_parts(std::string_view text) {
  const std::vector<std::size_t> starts = line_stretch_starts(text, orvin_sys::part_count(text.size()));
  if (starts.size() == 1) return orvin_sys::is_valid_utf8(text);
  std::vector<char> valid(starts.size(), 0);
  orvin_sys::run_parts(starts.size(), [&](std::size_t i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    valid[i] = orvin_sys::is_valid_utf8(text.substr(starts[i], end - starts[i])) ? 1 : 0;
  });
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

// The failure for what stat(2) says is not a regular file; nothing for one
// that is.
std::optional<std::string> not_regular(const struct stat& status) {
  if (S_ISREG(status.st_mode)) return std::nullopt;
  // A folder keeps the system's own text, as reading it gives.
  if (S_ISDIR(status.st_mode)) return orvin_sys::io_error_text(EISDIR);
  return std::string(not_regular_text);
}

// The walked entry's folder, opened for its listing and its sync (the walk
// holds it only for paths).
orvin_sys::Fd open_folder(const orvin_sys::WalkedPath& walked) {
  return orvin_sys::Fd(orvin_sys::retry_eintr(
      [&] { return ::openat(walked.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

std::unexpected<std::string> path_failure(const orvin_sys::PathFailure& failure) {
  return std::unexpected(failure.text());
}

std::expected<void, std::string> sync_folder(int folder_fd, SyncedFolders& synced) {
  struct stat status;
  const bool known = orvin_sys::retry_eintr([&] { return ::fstat(folder_fd, &status); }) == 0;
  // Some file systems cannot sync a folder (EINVAL); the file itself is
  // in place by then.
  if (orvin_sys::retry_eintr([&] { return ::fsync(folder_fd); }) != 0 && errno != EINVAL)
    return io_failure(errno);
  if (known) synced.add(status.st_dev, status.st_ino);
  return {};
}

// sync_folder, unless `synced` holds the folder already.
std::expected<void, std::string> sync_folder_once(int folder_fd, SyncedFolders& synced) {
  struct stat status;
  if (orvin_sys::retry_eintr([&] { return ::fstat(folder_fd, &status); }) == 0 &&
      synced.contains(status.st_dev, status.st_ino))
    return {};
  return sync_folder(folder_fd, synced);
}

// Whether the entry `name` of `folder_fd` is still the version `file` was
// read from (or has vanished: then the rename creates it). A stamp that can
// no longer tell a change counts as a change.
std::expected<bool, std::string> still_the_version(int folder_fd, const std::string& name,
                                                   const CsvFile& file) {
  struct stat status;
  if (orvin_sys::retry_eintr(
          [&] { return ::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno == ENOENT) return true;
    return io_failure(errno);
  }
  if (stamp_of(status) != file.stamp) return false;
  return stamp_still_trusted(file.stamp_trusted_before_ns);
}

}  // namespace

// What one try at replacing a file has made before its check: the walked
// path, its folder, the old file held open (to tell a change made to it in
// the moment before the rename), and the new content in a temporary file
// beside it, synced and closed; or the write's failure, which is reported
// only once the check has found no change (a change is then its cause).
struct WrittenBeside {
  orvin_sys::WalkedPath walked;
  orvin_sys::Fd folder_fd;
  orvin_sys::Fd old;
  TempFile temp;
  struct stat temp_status {};
  std::optional<orvin_sys::IoError> write_failure;
};

namespace {

// The first half of a try: nothing when another process changed the file
// since `file` was read (nullptr: no check), so that nothing was made.
std::expected<std::optional<WrittenBeside>, std::string> write_beside(const char* path, const CsvFile* file,
                                                                      std::span<const std::string_view> runs,
                                                                      const FileAttributes& fallback) {
  auto walked = orvin_sys::walk_path(path);
  if (!walked) return path_failure(walked.error());
  const std::string& name = walked->name;

  // The folder first: a folder that cannot be synced fails here, before
  // anything is made or changed.
  orvin_sys::Fd folder_fd = open_folder(*walked);
  if (!folder_fd.valid()) return io_failure(errno);

  // The old file gives the attributes; it is opened without following a
  // link (the walk has followed them) and without blocking on what it may
  // have become. It stays open until after the rename, to tell a change made
  // just before it.
  FileAttributes attributes = file != nullptr ? file->attributes : fallback;
  orvin_sys::Fd old(orvin_sys::retry_eintr([&] {
    return ::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }));
  if (old.valid()) {
    struct stat status;
    if (orvin_sys::retry_eintr([&] { return ::fstat(old.get(), &status); }) != 0) return io_failure(errno);
    if (file != nullptr && stamp_of(status) != file->stamp) return std::nullopt;
    if (file == nullptr) {
      attributes.owner = status.st_uid;
      attributes.group = status.st_gid;
      if (!S_ISREG(status.st_mode)) old.reset();
    }
  } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO) {
    return io_failure(errno);
  }

  auto temp = TempFile::create(folder_fd.get(), name);
  if (!temp) return io_failure(temp.error());
  if (auto copied = copy_attributes(old.get(), attributes, temp->fd()); !copied)
    return io_failure(copied.error());
  // Where the new content is the old plus lines at its end, the old file
  // may be cloned and only those lines written; not where the text merged
  // came from another file than the one at the path.
  const bool clone_source = file != nullptr && !CsvFileAccess::text_from_renamed(*file);
  auto written = write_temporary(clone_source ? old.get() : -1,
                                 clone_source ? file->text : std::string_view{}, runs, temp->fd());
  if (written && orvin_sys::retry_eintr([&] { return ::fsync(temp->fd()); }) != 0)
    written = std::unexpected(orvin_sys::IoError{errno, {}});
  struct stat temp_status {};
  if (written && orvin_sys::retry_eintr([&] { return ::fstat(temp->fd(), &temp_status); }) != 0)
    written = std::unexpected(orvin_sys::IoError{errno, {}});
  if (written) {
    // The data are synced: a close that reports EINTR has still released
    // the descriptor, and close is never made again.
    if (auto closed = temp->descriptor().close(); !closed && closed.error().errnum != EINTR)
      written = std::unexpected(closed.error());
  }
  std::optional<orvin_sys::IoError> write_failure;
  if (!written) write_failure = written.error();
  return WrittenBeside{std::move(*walked), std::move(folder_fd), std::move(old),
                       std::move(*temp),   temp_status,          write_failure};
}

// The second half: the check that the file is still the version `file` was
// read from (nullptr: no check), `changed` and nothing replaced when it is
// not; the rename; the folder's sync; and `changed` again, with the new
// content in place and `file` keeping the old file for read_csv_file_again,
// when another process changed the old file in the moment between the
// check and the rename.
std::expected<ReplaceOutcome, std::string> rename_into_place(WrittenBeside& beside, CsvFile* file,
                                                             SyncedFolders& synced) {
  const orvin_sys::Fd& folder_fd = beside.folder_fd;
  const std::string& name = beside.walked.name;
  TempFile& temp = beside.temp;
  orvin_sys::Fd& old = beside.old;
  if (file != nullptr) {
    // A write from a mapping whose file was cut fails (EFAULT); the cause
    // is the change, not the disk.
    auto same = still_the_version(folder_fd.get(), name, *file);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same || file->damaged()) return ReplaceOutcome::changed;
  }
  if (beside.write_failure) return io_failure(*beside.write_failure);

  // Where the file system can, the rename exchanges the two names: what
  // stood at the path then stands under the temporary's name, and a file
  // that another process renamed there in the moment since the check is
  // merged again rather than lost. A path that has vanished, or a file
  // system that cannot exchange, gets a plain rename.
  bool exchanged = false;
  if (file != nullptr) {
    exchanged = orvin_sys::retry_eintr([&] {
                  return ::renameat2(folder_fd.get(), temp.name().c_str(), folder_fd.get(), name.c_str(),
                                     RENAME_EXCHANGE);
                }) == 0;
    if (!exchanged && errno != ENOENT && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EXDEV)
      return io_failure(errno);
  }
  if (!exchanged && orvin_sys::retry_eintr([&] {
                      return ::renameat(folder_fd.get(), temp.name().c_str(), folder_fd.get(), name.c_str());
                    }) != 0)
    return io_failure(errno);
  bool replaced = false;  // the file at the path was not the old one any more
  if (exchanged) {
    orvin_sys::Fd displaced(orvin_sys::retry_eintr([&] {
      return ::openat(folder_fd.get(), temp.name().c_str(),
                      O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    }));
    struct stat status;
    if (displaced.valid() && orvin_sys::retry_eintr([&] { return ::fstat(displaced.get(), &status); }) == 0 &&
        S_ISREG(status.st_mode)) {
      struct stat old_status;
      const bool same = old.valid() &&
                        orvin_sys::retry_eintr([&] { return ::fstat(old.get(), &old_status); }) == 0 &&
                        old_status.st_dev == status.st_dev && old_status.st_ino == status.st_ino;
      if (!same) {
        old = std::move(displaced);
        replaced = true;
      }
    }
    // The temporary's name now holds the old file: it goes.
    temp.remove();
  } else {
    temp.keep();
  }
  if (auto done = sync_folder(folder_fd.get(), synced); !done)
    return std::unexpected(std::move(done.error()));
  if (file != nullptr && old.valid()) {
    struct stat status;
    if (orvin_sys::retry_eintr([&] { return ::fstat(old.get(), &status); }) != 0) return io_failure(errno);
    if (replaced || written_since(status, file->stamp)) {
      CsvFileAccess::renamed(*file) = {std::move(old), beside.temp_status.st_dev, beside.temp_status.st_ino};
      return ReplaceOutcome::changed;
    }
  }
  return ReplaceOutcome::written;
}

// One try at replacing the file: both halves.
std::expected<ReplaceOutcome, std::string> replace_once(const char* path, CsvFile* file,
                                                        std::span<const std::string_view> runs,
                                                        const FileAttributes& fallback,
                                                        SyncedFolders& synced) {
  auto beside = write_beside(path, file, runs, fallback);
  if (!beside) return std::unexpected(std::move(beside.error()));
  if (!*beside) return ReplaceOutcome::changed;
  return rename_into_place(**beside, file, synced);
}

// Leaves out a UTF-8 byte order mark before a first line that is the header.
void drop_byte_order_mark(CsvFile& file) {
  constexpr std::string_view mark = "\xEF\xBB\xBF";
  if (!file.text.starts_with(mark)) return;
  const std::string_view rest = file.text.substr(mark.size());
  if (!is_header_line(rest.substr(0, rest.find('\n')))) return;
  file.text = rest;
  file.byte_order_mark = true;
}

}  // namespace

std::expected<CsvFileAccess::Read, std::string> CsvFileAccess::read_from(CsvFile& file, int stamp_fd,
                                                                         int content_fd, bool last_try) {
  struct stat status;
  if (orvin_sys::retry_eintr([&] { return ::fstat(stamp_fd, &status); }) != 0) return io_failure(errno);
  if (auto refused = not_regular(status)) return std::unexpected(std::move(*refused));
  const auto settled = settle_stamp(stamp_fd, status);
  if (!settled) return io_failure(settled.error());
  file.attributes = {status.st_uid, status.st_gid, static_cast<unsigned>(status.st_mode) & 07777U};
  file.stamp = stamp_of(status);
  file.stamp_trusted_before_ns = *settled;
  if (content_fd != stamp_fd && orvin_sys::retry_eintr([&] { return ::fstat(content_fd, &status); }) != 0)
    return io_failure(errno);

  // A regular file is mapped, not copied: a store file of millions of
  // lines is then read once, by the checks that walk it, with no buffer to
  // fill. Another process may cut the file while it is mapped; the guard
  // turns that into a damaged mapping, and the file is read again.
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size > 0 && file.map_.map(content_fd, size)) {
    file.text = file.map_.text();
    const bool valid = is_valid_utf8_in_parts(file.text);
    if (file.damaged() && !last_try) return Read::again;
    if (!valid) return std::unexpected(std::string(orvin_sys::invalid_utf8_text));
    drop_byte_order_mark(file);
    return Read::done;
  }

  // A file that cannot be mapped is read to its end.
  auto buffer = std::make_unique<std::string>();
  if (auto read = orvin_sys::read_to_end(content_fd, *buffer, size); !read) return io_failure(read.error());
  if (!orvin_sys::is_valid_utf8(*buffer)) return std::unexpected(std::string(orvin_sys::invalid_utf8_text));
  file.text = *buffer;
  file.buffer_ = std::move(buffer);
  drop_byte_order_mark(file);
  return Read::done;
}

std::expected<CsvFile, std::string> read_csv_file(const char* path) try {
  for (int attempt = 1;; ++attempt) {
    // The entry's type is known from the walk: a FIFO or a device is refused
    // before it is opened. It is then opened without following a link, and
    // only as the very file walked to.
    auto walked = orvin_sys::walk_path(path);
    if (!walked) return path_failure(walked.error());
    if (!walked->exists) return io_failure(ENOENT);
    if (auto refused = not_regular(walked->status)) return std::unexpected(std::move(*refused));
    auto fd = orvin_sys::open_walked(*walked, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd) {
      if (fd.error().kind == orvin_sys::PathFailure::Kind::replaced && attempt < max_reads) continue;
      return path_failure(fd.error());
    }
    CsvFile file;
    auto read = CsvFileAccess::read_from(file, fd->get(), fd->get(), attempt == max_reads);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == CsvFileAccess::Read::again) continue;
    return file;
  }
} catch (const std::bad_alloc&) {
  return io_failure(ENOMEM);
}

std::expected<CsvFile, std::string> read_csv_file_again(const char* path, CsvFile& previous) try {
  const orvin_sys::Fd old = std::move(CsvFileAccess::renamed(previous).old);
  if (!old.valid()) return read_csv_file(path);
  for (int attempt = 1;; ++attempt) {
    // The stamp is that of the file the rename put in place, which the next
    // try replaces; the text is the old file's, with the change made to it.
    auto walked = orvin_sys::walk_path(path);
    if (!walked) return path_failure(walked.error());
    // Replaced since by another process: its file is merged as any other.
    if (!walked->exists || walked->status.st_dev != CsvFileAccess::renamed(previous).device ||
        walked->status.st_ino != CsvFileAccess::renamed(previous).inode)
      return read_csv_file(path);
    auto fd = orvin_sys::open_walked(*walked, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd) {
      if (fd.error().kind == orvin_sys::PathFailure::Kind::replaced && attempt < max_reads) continue;
      return path_failure(fd.error());
    }
    // The old file is read between two looks at it, its times settled
    // first: a write to it while it is read is read again.
    struct stat before;
    if (orvin_sys::retry_eintr([&] { return ::fstat(old.get(), &before); }) != 0) return io_failure(errno);
    if (const auto settled = settle_stamp(old.get(), before); !settled) return io_failure(settled.error());
    CsvFile file;
    auto read = CsvFileAccess::read_from(file, fd->get(), old.get(), attempt == max_reads);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == CsvFileAccess::Read::again) continue;
    struct stat after;
    if (orvin_sys::retry_eintr([&] { return ::fstat(old.get(), &after); }) != 0) return io_failure(errno);
    if (written_since(after, stamp_of(before)) && attempt < max_reads) continue;
    file.attributes = previous.attributes;
    CsvFileAccess::text_from_renamed(file) = true;
    return file;
  }
} catch (const std::bad_alloc&) {
  return io_failure(ENOMEM);
}

bool SyncedFolders::contains(dev_t device, ino_t inode) const {
  return std::find(folders_.begin(), folders_.end(), std::pair{device, inode}) != folders_.end();
}

void SyncedFolders::add(dev_t device, ino_t inode) {
  if (!contains(device, inode)) folders_.emplace_back(device, inode);
}

std::expected<ReplaceOutcome, std::string> replace_if_unchanged(const char* path, CsvFile& file,
                                                                const MergedBody& body,
                                                                SyncedFolders& synced) try {
  if (body.unchanged && !file.damaged() && !file.byte_order_mark) {
    // Nothing to write; the folder is synced all the same, in case the
    // sync after an earlier run's rename failed.
    auto walked = orvin_sys::walk_path(path);
    if (!walked) return path_failure(walked.error());
    const orvin_sys::Fd folder_fd = open_folder(*walked);
    if (!folder_fd.valid()) return io_failure(errno);
    if (auto done = sync_folder_once(folder_fd.get(), synced); !done)
      return std::unexpected(std::move(done.error()));
    return ReplaceOutcome::written;
  }
  return replace_once(path, &file, body.runs, file.attributes, synced);
} catch (const std::bad_alloc&) {
  return io_failure(ENOMEM);
}

PreparedReplace::PreparedReplace(std::unique_ptr<WrittenBeside> written) : written_(std::move(written)) {}
PreparedReplace::PreparedReplace(PreparedReplace&&) noexcept = default;
PreparedReplace& PreparedReplace::operator=(PreparedReplace&&) noexcept = default;
PreparedReplace::~PreparedReplace() = default;

std::optional<PreparedReplace> prepare_replace(const char* path, const CsvFile& file,
                                               const MergedBody& body) try {
  if (body.unchanged && !file.damaged() && !file.byte_order_mark) return std::nullopt;
  auto beside = write_beside(path, &file, body.runs, file.attributes);
  if (!beside || !*beside || (*beside)->write_failure) return std::nullopt;
  return PreparedReplace(std::make_unique<WrittenBeside>(std::move(**beside)));
} catch (const std::bad_alloc&) {
  return std::nullopt;
}

std::expected<ReplaceOutcome, std::string> finish_replace(PreparedReplace prepared, CsvFile& file,
                                                          SyncedFolders& synced) try {
  return rename_into_place(*CsvFileAccess::written(prepared), &file, synced);
} catch (const std::bad_alloc&) {
  return io_failure(ENOMEM);
}

std::expected<void, std::string> write_csv_file(const char* path, std::span<const std::string_view> lines,
                                                unsigned permissions) try {
  const FileAttributes attributes{::geteuid(), ::getegid(), permissions};
  SyncedFolders synced;
  auto outcome = replace_once(path, nullptr, lines, attributes, synced);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
} catch (const std::bad_alloc&) {
  return io_failure(ENOMEM);
}

}  // namespace orvin_store
