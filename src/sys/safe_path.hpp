#pragma once

// Paths walked one component at a time, by descriptor, under the rule the
// kernel's fs.protected_symlinks applies: a symbolic link in a folder that
// everyone may write to and that has the sticky bit (as /tmp), owned by
// neither this process's user nor the folder's owner, may have been planted
// there by another user, and is not followed. Machines that run with
// protected_symlinks=0 (many containers) rely on this walk alone; it is the
// one place where the program follows the links of a store path.
//
// Each folder on the way is held by a descriptor (O_PATH) and the next
// component opened relative to it without following a link, so a folder or
// link swapped in after its check is never taken for the one checked.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sys/fd.hpp"

namespace orvin_sys {

// The failure text of a link the rule refuses.
inline constexpr std::string_view planted_link_text =
    "not following a symbolic link of another user in a world-writable sticky folder";

// Why a walk or an open of what it found failed.
struct PathFailure {
  enum class Kind : std::uint8_t {
    system,        // a call failed: `errnum`
    planted_link,  // a link the rule refuses, at any component or hop
    replaced,      // the entry is no longer the file walked to (open_walked)
  };
  Kind kind = Kind::system;
  int errnum = 0;

  // The I/O failure text of `errnum`, planted_link_text, or for `replaced`
  // the text of EAGAIN.
  std::string text() const;
};

// Whether the rule lets a link of owner `link_owner` in a folder of mode
// `folder_mode` and owner `folder_owner` be followed by this process.
bool may_follow_link(uid_t link_owner, mode_t folder_mode, uid_t folder_owner);

// Where a path leads: the real folder that holds its last entry, and that
// entry's name there. Every link on the way, at a folder or at the last
// component, and every hop of a link's chain (a link's target is walked in
// turn, its own folders and links included) has passed the rule.
struct WalkedPath {
  Fd folder;         // O_PATH descriptor of the folder
  std::string name;  // the entry's name in `folder`: never a link
  bool exists = false;
  struct stat status {};      // the entry's, when it exists (taken without opening it)
  bool through_link = false;  // the last component was a link, followed
};

// Walks `path` (relative to the working folder, or absolute). A missing last
// entry is no failure (exists false), unless a link led to it: a dangling
// link fails with ENOENT, so that nothing is made where a link points. Fails
// with the errno of the call that failed (ENOENT, ENOTDIR, EACCES; ELOOP
// past 40 links), or with planted_link. EINTR is retried.
std::expected<WalkedPath, PathFailure> walk_path(std::string_view path);

// Opens the walked entry with `flags` (O_NOFOLLOW and O_CLOEXEC added) and
// checks that the descriptor is the file walked to: an entry swapped since
// the walk (for a link or another file) fails with `replaced`, and the caller
// walks again. Other failures are the errno of openat or fstat.
std::expected<Fd, PathFailure> open_walked(const WalkedPath& walked, int flags);

}  // namespace orvin_sys
