#include "store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "sys/failure.hpp"
#include "sys/safe_path.hpp"

namespace orvin_store {

std::expected<StoreLock, std::string> StoreLock::acquire(const char* folder) {
  // The folder the store's files are walked to, by the same rule: a lock
  // taken on a folder a planted link points to would guard nothing.
  const auto walked = orvin_sys::walk_path(folder);
  if (!walked) return StoreLock(orvin_sys::Fd());
  orvin_sys::Fd fd(orvin_sys::retry_eintr([&] {
    return ::openat(walked->folder.get(), walked->name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  if (!fd.valid()) return StoreLock(orvin_sys::Fd());
  if (orvin_sys::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0)
    return orvin_sys::fail({"Error locking store folder ", folder, ": ", orvin_sys::io_error_text(errno)});
  return StoreLock(std::move(fd));
}

}  // namespace orvin_store
