#include "store/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

namespace orvin_store {

StoreLock::StoreLock(const char* folder)
    : fd_(orvin_sys::retry_eintr([&] { return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); })) {
  if (!fd_.valid()) return;
  orvin_sys::retry_eintr([&] { return ::flock(fd_.get(), LOCK_EX); });
}

StoreLock::~StoreLock() = default;

}  // namespace orvin_store
