#pragma once

// Which folder a descriptor is (device and inode), and the opening of a
// folder again by its path text that counts only when it leads to the same
// folder: a path text may lead through a link put in place of a folder
// since it was first opened.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvin_data {

struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the folder open at `fd`; nothing when fstat fails (errno
// tells why).
std::optional<FolderIdentity> identity_of(int fd);

// Opens the folder `path` again (by its text from the working folder, in
// pieces where it is long; EINTR retried) and returns its descriptor when it
// is the folder `identity`. Another folder there fails with ENOENT, as a
// folder gone does; any other failure gives -1 with errno set by the call.
int reopen_same_folder(std::string_view path, const FolderIdentity& identity);

}  // namespace orvin_data
