// Folder identities from fstat, and the checked reopening of a folder by its
// path text.

#include "discovery/folder_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.hpp"

namespace orvin_data {

std::optional<FolderIdentity> identity_of(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

int reopen_same_folder(std::string_view path, const FolderIdentity& identity) {
  const int fd = orvin_sys::open_path(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto opened = identity_of(fd);
  if (opened && *opened == identity) return fd;
  const int cause = opened ? ENOENT : errno;
  ::close(fd);
  errno = cause;
  return -1;
}

}  // namespace orvin_data
