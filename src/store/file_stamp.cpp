// The stamp of a store file's version: taken from its status, settled
// against the coarse clock that file times come from, and checked later
// for whether it can still tell a change.

#include "store/file_stamp.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "sys/fd.hpp"

namespace orvin_store {

namespace {

constexpr std::int64_t end_of_time = INT64_MAX;
constexpr std::int64_t start_of_time = INT64_MIN;

// A change time further ahead of the clock than this is not a change in
// progress but a clock that was set back (or a file server's that runs
// ahead): waiting for the clock to pass it would not help.
constexpr std::int64_t settle_window_ns = 30'000'000;
constexpr std::int64_t second_ns = 1'000'000'000;

// CLOCK_REALTIME_COARSE, the clock that file times come from; nullopt when
// it cannot be read.
std::optional<std::int64_t> coarse_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  return nanoseconds(now);
}

std::int64_t monotonic_now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

void pause_for(std::int64_t ns) {
  timespec pause{static_cast<time_t>(ns / second_ns), static_cast<long>(ns % second_ns)};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::int64_t nanoseconds(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

FileStamp stamp_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_ctim),
          nanoseconds(status.st_mtim)};
}

// The rename itself changes the old file's change time (it loses a name),
// so its size and modification time tell.
bool written_since(const struct stat& status, const FileStamp& stamp) {
  return status.st_size != stamp.size || nanoseconds(status.st_mtim) != stamp.mtime_ns;
}

// FAT keeps two seconds; ext4 with small inodes, ext3 and some network and
// FUSE file systems keep whole seconds, which shows as times without a
// sub-second part.
std::int64_t coarse_time_step(int fd, const struct stat& status) {
  struct statfs about {};
  if (orvin_sys::retry_eintr([&] { return ::fstatfs(fd, &about); }) == 0 && about.f_type == MSDOS_SUPER_MAGIC)
    return 2 * second_ns;
  if (status.st_ctim.tv_nsec == 0 && status.st_mtim.tv_nsec == 0) return second_ns;
  return 0;
}

std::int64_t same_time_until(std::int64_t changed, std::int64_t step) {
  if (step == 0) return changed;
  const std::int64_t floor = changed - ((changed % step) + step) % step;
  return floor + step - 1;
}

// File times come from the coarse clock: a change within the clock tick of
// the stamp taken (within the step of times coarser than it) would leave
// the stamp as it was, so the stamp is taken again until the clock has
// passed that tick. For a change time far ahead of the clock, the stamp is
// trusted until the clock gets there, as every change before that gets an
// earlier time.
std::expected<std::int64_t, orvin_sys::IoError> settle_stamp(int fd, struct stat& status) {
  const std::int64_t step = coarse_time_step(fd, status);
  const std::int64_t give_up = monotonic_now() + step + settle_window_ns;
  for (;;) {
    const std::optional<std::int64_t> now = coarse_now();
    // The later of the two times: FAT keeps a creation time where others
    // keep the change time.
    const std::int64_t changed = std::max(nanoseconds(status.st_ctim), nanoseconds(status.st_mtim));
    const std::int64_t until = same_time_until(changed, step);
    if (!now || *now > until) return end_of_time;
    if (changed - *now > settle_window_ns) return changed;
    if (monotonic_now() > give_up) return start_of_time;
    pause_for(std::clamp<std::int64_t>(until - *now + 1, 1'000'000, step + 1'000'000));
    if (orvin_sys::retry_eintr([&] { return ::fstat(fd, &status); }) != 0)
      return std::unexpected(orvin_sys::IoError{errno, {}});
  }
}

bool stamp_still_trusted(std::int64_t trusted_before_ns) {
  if (trusted_before_ns == end_of_time) return true;
  const std::optional<std::int64_t> now = coarse_now();
  return now && *now < trusted_before_ns;
}

}  // namespace orvin_store
