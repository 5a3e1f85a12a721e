#pragma once

// The attributes a rewritten CSV file keeps: owner, group, ACL, user extended
// attributes and mode.

#include <sys/types.h>

#include <expected>

#include "sys/io_text.hpp"

namespace orvin_store {

struct FileAttributes {
  uid_t owner = 0;
  gid_t group = 0;
  unsigned mode = 0644;  // permission bits, set-id and sticky bits included
};

// Gives `to_fd` (a new file of this process) the attributes of the old file:
// its owner and group where the system lets this process give them (else
// the group alone, else neither), the ACL ("system.posix_acl_access") and
// the "user." extended attributes of `from_fd` (-1: the old file is gone,
// none are copied), then the mode. What the file system or the process's
// rights do not allow is passed over; other failures (EIO, ENOSPC, ...) come
// back as the errno of the failing call.
std::expected<void, orvin_sys::IoError> copy_attributes(int from_fd, const FileAttributes& from, int to_fd);

}  // namespace orvin_store
