/*
 * Opens the folder and waits for its lock, which the returned object holds through its descriptor.
 */
#include "store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "sys/failure.hpp"

namespace orvin_store {

std::expected<StoreLock, std::string> StoreLock::acquire(const char* folder) {
  // The lock belongs to the open file; O_CLOEXEC keeps exec'd programs from holding it.
  orvin_sys::Fd fd(
      orvin_sys::retry_eintr([&] { return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) return StoreLock(orvin_sys::Fd());
  if (orvin_sys::retry_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0)
    return orvin_sys::fail({"Error locking store folder ", folder, ": ", orvin_sys::io_error_text(errno)});
  return StoreLock(std::move(fd));
}

}  // namespace orvin_store
