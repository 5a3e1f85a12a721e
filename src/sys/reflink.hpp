#pragma once

// Copies that share blocks: on file systems that keep one block for several
// files until one of them writes to it (XFS with reflink, btrfs), a whole
// file is copied without its data being read or written.

#include <expected>

#include "sys/io_text.hpp"

namespace orvin_sys {

// Makes `to_fd` (open for writing) hold exactly the content of `from_fd`
// (open for reading), its blocks shared with it: the FICLONE ioctl, retried
// on EINTR. The file offset of `to_fd` is left where it was.
// Fails with the errno of the call: EOPNOTSUPP or ENOTTY where the file
// system shares no blocks (ext4, tmpfs), EXDEV for files on two file systems
// or mounts, EINVAL where the two files cannot share (one of them with
// copy-on-write turned off, say), ETXTBSY, ENOSPC, EIO, ... On failure
// `to_fd` may hold part of the content.
std::expected<void, IoError> clone_whole_file(int from_fd, int to_fd);

}  // namespace orvin_sys
