#pragma once

// The stamp of one version of a store file, and when it can be trusted: a
// stamp is settled once the coarse clock that file times come from has
// passed its change time, and a stamp taken earlier is asked whether it
// still shows every change.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>

#include "sys/io_text.hpp"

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

// A file time as nanoseconds since 1970.
std::int64_t nanoseconds(const timespec& time);

// The stamp of the file that fstat(2) or stat(2) described as `status`.
FileStamp stamp_of(const struct stat& status);

// Whether the file described as `status`, held open across a rename, was
// written since `stamp` was taken: its size or modification time differ.
bool written_since(const struct stat& status, const FileStamp& stamp);

// The step of the times of the file open as `fd` (its status `status`)
// where it is coarser than the clock's tick: 2 s on FAT, 1 s where the
// file's change and modification times carry no sub-second part, else 0.
// A file system that cannot be asked (fstatfs fails) is told by the times
// alone; never fails.
std::int64_t coarse_time_step(int fd, const struct stat& status);

// The last clock reading, in nanoseconds, at which a change could leave the
// change time `changed` as it is, for times kept in steps of `step`
// nanoseconds (0: the clock's own tick): `changed` itself for step 0, else
// the last nanosecond of the step that holds `changed` (times before 1970
// too).
//   same_time_until(1'500'000'000, 1'000'000'000)  -> 1'999'999'999
std::int64_t same_time_until(std::int64_t changed, std::int64_t step);

// Takes the stamp of the file open as `fd` again, into `status` (its fstat
// as read just before), until the clock has passed the tick (or step) of
// its change time, so that any change after the stamp shows in it. Returns
// until when the stamp can be trusted (CsvFile::stamp_trusted_before_ns, a
// CLOCK_REALTIME_COARSE reading): INT64_MAX when the clock has passed it
// (or cannot be read); the file's time (the later of its change and
// modification times) when that lies more than 30 ms ahead of the clock;
// INT64_MIN for a file that kept changing for longer than a step and a few
// ticks. Fails with the errno of an fstat(2) taken again; `status`
// is then undefined.
std::expected<std::int64_t, orvin_sys::IoError> settle_stamp(int fd, struct stat& status);

// Whether a stamp that settle_stamp said can be trusted before
// `trusted_before_ns` still shows every change now: always for INT64_MAX,
// else while CLOCK_REALTIME_COARSE reads below it (never when the clock
// cannot be read).
bool stamp_still_trusted(std::int64_t trusted_before_ns);

}  // namespace orvin_store
