#include "store/csv_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

#include "store/clone_append.hpp"
#include "store/temporaries.hpp"
#include "sys/failure.hpp"
#include "sys/fd.hpp"
#include "sys/parallel.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

namespace orvin_store {

namespace {

constexpr int max_reads = 4;

std::unexpected<std::string> io_failure(int errnum) {
  return std::unexpected(orvin_sys::io_error_text(errnum));
}

std::unexpected<std::string> io_failure(const orvin_sys::IoError& error) {
  return std::unexpected(error.text());
}

std::int64_t nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_ctim),
          nanoseconds(status.st_mtim)};
}

constexpr std::int64_t end_of_time = INT64_MAX;
constexpr std::int64_t start_of_time = INT64_MIN;

// A change time further ahead of the clock than this is not a change in
// progress but a clock that was set back (or a file server's that runs
// ahead): waiting for the clock to pass it would not help.
constexpr std::int64_t settle_window_ns = 30'000'000;

// CLOCK_REALTIME_COARSE, the clock that file times come from; nullopt when
// it cannot be read.
std::optional<std::int64_t> coarse_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  return nanoseconds(now);
}

// File times come from the coarse clock: a change within the clock tick of
// the stamp taken would leave the stamp as it was. Takes the stamp again
// until the clock has passed the file's change time, so that any change
// after the stamp shows in it. Returns until when the stamp can be trusted
// (CsvFile::stamp_trusted_before_ns): for a change time far ahead of the
// clock, until the clock gets there, as every change before that gets an
// earlier time; for a file that keeps changing for longer than a few ticks,
// never.
std::expected<std::int64_t, orvin_sys::IoError> settle_stamp(int fd, struct stat& status) {
  for (int tries = 0; tries < 30; ++tries) {
    const std::optional<std::int64_t> now = coarse_now();
    const std::int64_t changed = nanoseconds(status.st_ctim);
    if (!now || *now > changed) return end_of_time;
    if (changed - *now > settle_window_ns) return changed;
    timespec pause{0, 1'000'000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    if (orvin_sys::retry_eintr([&] { return ::fstat(fd, &status); }) != 0)
      return std::unexpected(orvin_sys::IoError{errno, {}});
  }
  return start_of_time;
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

// realpath(3), made again when a readlink or getcwd on its way is
// interrupted. A buffer of our own: nothing to free when a copy throws.
std::expected<std::string, std::string> resolved_path(const char* path) {
  std::array<char, PATH_MAX> resolved;
  while (::realpath(path, resolved.data()) == nullptr) {
    if (errno != EINTR) return io_failure(errno);
  }
  return std::string(resolved.data());
}

// readlink(2) of `path` whole, EINTR retried.
std::expected<std::string, std::string> link_text(const std::string& path) {
  std::array<char, PATH_MAX> text;
  const ssize_t size =
      orvin_sys::retry_eintr([&] { return ::readlink(path.c_str(), text.data(), text.size()); });
  if (size < 0) return io_failure(errno);
  if (static_cast<std::size_t>(size) >= text.size()) return io_failure(ENAMETOOLONG);
  return std::string(text.data(), static_cast<std::size_t>(size));
}

// Whether `path` is a symbolic link, after checking each link on the way
// from it to a file that is none: a link in a folder that everyone may write
// to and that has the sticky bit, owned by neither this process's user nor
// the folder's owner, is refused (planted_link_text), as the kernel's
// protected_symlinks would. A `path` that does not exist is no link; other
// failures of lstat come back as their text. Only the links of the last
// component are checked, not those of the folders on the way.
std::expected<bool, std::string> checked_link(const char* path) {
  std::string at(path);
  // Past the system's own limit of links, realpath fails with ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status;
    if (orvin_sys::retry_eintr([&] { return ::lstat(at.c_str(), &status); }) != 0) {
      // A dangling link fails where it is followed, with its own text.
      if (errno == ENOENT) return hops > 0;
      return io_failure(errno);
    }
    if (!S_ISLNK(status.st_mode)) return hops > 0;
    const std::string folder(orvin_sys::parent_folder(at));
    struct stat folder_status;
    if (orvin_sys::retry_eintr([&] { return ::stat(folder.c_str(), &folder_status); }) != 0)
      return io_failure(errno);
    const bool shared = (folder_status.st_mode & S_ISVTX) != 0 && (folder_status.st_mode & S_IWOTH) != 0;
    if (shared && status.st_uid != ::geteuid() && status.st_uid != folder_status.st_uid)
      return std::unexpected(std::string(planted_link_text));
    auto target = link_text(at);
    if (!target) return std::unexpected(std::move(target.error()));
    at = target->starts_with('/') ? std::move(*target) : orvin_sys::concat({folder, "/", *target});
  }
  return true;
}

// The real file behind `path`: the path itself, or where its links lead.
std::expected<std::string, std::string> real_target(const char* path) {
  auto link = checked_link(path);
  if (!link) return std::unexpected(std::move(link.error()));
  if (!*link) return std::string(path);
  return resolved_path(path);
}

orvin_sys::Fd open_folder(const std::string& folder) {
  return orvin_sys::Fd(
      orvin_sys::retry_eintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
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

// Whether the file at `target` is still the version `file` was read from
// (or has vanished: then the rename creates it). A stamp that can no longer
// tell a change counts as a change.
std::expected<bool, std::string> still_the_version(const std::string& target, const CsvFile& file) {
  struct stat status;
  if (orvin_sys::retry_eintr([&] { return ::stat(target.c_str(), &status); }) != 0) {
    if (errno == ENOENT) return true;
    return io_failure(errno);
  }
  if (stamp_of(status) != file.stamp) return false;
  if (file.stamp_trusted_before_ns == end_of_time) return true;
  const std::optional<std::int64_t> now = coarse_now();
  return now && *now < file.stamp_trusted_before_ns;
}

// One try at replacing the file: `changed` when another process changed it
// since `file` was read (nullptr: no check), so that nothing was replaced.
std::expected<ReplaceOutcome, std::string> replace_once(const char* path, const CsvFile* file,
                                                        std::span<const std::string_view> runs,
                                                        const FileAttributes& fallback,
                                                        SyncedFolders& synced) {
  auto target = real_target(path);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::string folder(orvin_sys::parent_folder(*target));
  const std::string name(orvin_sys::last_component(*target));

  // The folder first: a folder that cannot be synced fails here, before
  // anything is made or changed.
  const orvin_sys::Fd folder_fd = open_folder(folder);
  if (!folder_fd.valid()) return io_failure(errno);

  // The old file gives the attributes; it is opened without following a
  // link (the target is resolved) and without blocking on what it may have
  // become.
  FileAttributes attributes = file != nullptr ? file->attributes : fallback;
  orvin_sys::Fd old(orvin_sys::retry_eintr([&] {
    return ::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  }));
  if (old.valid()) {
    struct stat status;
    if (orvin_sys::retry_eintr([&] { return ::fstat(old.get(), &status); }) != 0) return io_failure(errno);
    if (file != nullptr && stamp_of(status) != file->stamp) return ReplaceOutcome::changed;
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
  // may be cloned and only those lines written.
  auto written =
      write_temporary(old.get(), file != nullptr ? file->text : std::string_view{}, runs, temp->fd());
  old.reset();
  if (written && orvin_sys::retry_eintr([&] { return ::fsync(temp->fd()); }) != 0)
    written = std::unexpected(orvin_sys::IoError{errno, {}});
  if (written) {
    // The data are synced: a close that reports EINTR has still released
    // the descriptor, and close is never made again.
    if (auto closed = temp->descriptor().close(); !closed && closed.error().errnum != EINTR)
      written = std::unexpected(closed.error());
  }
  if (file != nullptr) {
    // A write from a mapping whose file was cut fails (EFAULT); the cause
    // is the change, not the disk.
    auto same = still_the_version(*target, *file);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same || file->damaged()) return ReplaceOutcome::changed;
  }
  if (!written) return io_failure(written.error());

  if (orvin_sys::retry_eintr([&] {
        return ::renameat(folder_fd.get(), temp->name().c_str(), folder_fd.get(), name.c_str());
      }) != 0)
    return io_failure(errno);
  temp->keep();
  if (auto done = sync_folder(folder_fd.get(), synced); !done)
    return std::unexpected(std::move(done.error()));
  return ReplaceOutcome::written;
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

std::expected<CsvFile, std::string> read_csv_file(const char* path) try {
  if (auto link = checked_link(path); !link) return std::unexpected(std::move(link.error()));
  for (int attempt = 1;; ++attempt) {
    // stat first: a FIFO or a device is refused before it is opened.
    struct stat status;
    if (orvin_sys::retry_eintr([&] { return ::stat(path, &status); }) != 0) return io_failure(errno);
    if (auto refused = not_regular(status)) return std::unexpected(std::move(*refused));
    const orvin_sys::Fd fd(
        orvin_sys::retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!fd.valid()) return io_failure(errno);
    if (orvin_sys::retry_eintr([&] { return ::fstat(fd.get(), &status); }) != 0) return io_failure(errno);
    if (auto refused = not_regular(status)) return std::unexpected(std::move(*refused));
    const auto settled = settle_stamp(fd.get(), status);
    if (!settled) return io_failure(settled.error());

    CsvFile file;
    file.attributes = {status.st_uid, status.st_gid, static_cast<unsigned>(status.st_mode) & 07777U};
    file.stamp = stamp_of(status);
    file.stamp_trusted_before_ns = *settled;
    // A regular file is mapped, not copied: a store file of millions of
    // lines is then read once, by the checks that walk it, with no buffer to
    // fill. Another process may cut the file while it is mapped; the guard
    // turns that into a damaged mapping, and the file is read again.
    const auto size = static_cast<std::size_t>(status.st_size);
    if (size > 0 && file.map_.map(fd.get(), size)) {
      file.text = file.map_.text();
      const bool valid = is_valid_utf8_in_parts(file.text);
      if (file.damaged() && attempt < max_reads) continue;
      if (!valid) return std::unexpected(std::string(orvin_sys::invalid_utf8_text));
      drop_byte_order_mark(file);
      return file;
    }

    // A file that cannot be mapped is read to its end.
    auto buffer = std::make_unique<std::string>();
    if (auto read = orvin_sys::read_to_end(fd.get(), *buffer, size); !read) return io_failure(read.error());
    if (!orvin_sys::is_valid_utf8(*buffer)) return std::unexpected(std::string(orvin_sys::invalid_utf8_text));
    file.text = *buffer;
    file.buffer_ = std::move(buffer);
    drop_byte_order_mark(file);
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

std::expected<ReplaceOutcome, std::string> replace_if_unchanged(const char* path, const CsvFile& file,
                                                                const MergedBody& body,
                                                                SyncedFolders& synced) try {
  if (body.unchanged && !file.damaged() && !file.byte_order_mark) {
    // Nothing to write; the folder is synced all the same, in case the
    // sync after an earlier run's rename failed.
    auto target = real_target(path);
    if (!target) return std::unexpected(std::move(target.error()));
    const orvin_sys::Fd folder_fd = open_folder(std::string(orvin_sys::parent_folder(*target)));
    if (!folder_fd.valid()) return io_failure(errno);
    if (auto done = sync_folder_once(folder_fd.get(), synced); !done)
      return std::unexpected(std::move(done.error()));
    return ReplaceOutcome::written;
  }
  return replace_once(path, &file, body.runs, file.attributes, synced);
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
