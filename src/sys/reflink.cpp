/*
 * Shares a whole file's blocks through one ioctl, called on the target descriptor with the source
 * as its argument.
 */
#include "sys/reflink.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "sys/fd.hpp"

namespace orvin_sys {

std::expected<void, IoError> clone_whole_file(int from_fd, int to_fd) {
  if (retry_eintr([&] { return ::ioctl(to_fd, FICLONE, from_fd); }) != 0)
    return std::unexpected(IoError{errno, {}});
  return {};
}

}  // namespace orvin_sys
