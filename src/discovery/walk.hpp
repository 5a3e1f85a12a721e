#pragma once

// A recursive directory walker: depth first, each directory just before the
// entries inside it, entries of one directory in the system's listing order.
// Symbolic links are not followed, except a starting path that is a link to a
// directory; mounts are crossed. Every failure met on the way (a missing
// start, a directory that cannot be listed, an entry that vanishes) is passed
// over silently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace orvin_data {

struct WalkEntry {
  // Open the entry with openat(dir_fd, open_name, ...): dir_fd is the
  // descriptor of the entry's directory, or AT_FDCWD with open_name being the
  // whole path text (the start, or an entry of a directory whose descriptor
  // was closed to stay within the bound on open descriptors).
  int dir_fd;
  const char* open_name;
  // Names dir_fd while it is open: entries with the same dir_id were listed
  // through the same descriptor, and no two open directories share one.
  // 0 with AT_FDCWD.
  std::uint64_t dir_id;
  std::string_view path;  // the start text, then components joined by join_path
  std::string_view name;  // what file-name patterns are searched in
};

using WalkVisitor = std::function<void(const WalkEntry&)>;

// Name of the starting path: its last component, trailing slashes ignored;
// the whole text when that component is ".", ".." or there is none ("/").
//   "d/x" -> "x", "d/x//" -> "x", "x" -> "x", "." -> ".", "d/.." -> "d/..",
//   "/" -> "/"
std::string_view start_name(std::string_view start);

// Appends `name` to the path text `path`, with a '/' between them unless
// `path` already ends in one: "d" and "d/" both give "d/x".
void join_path(std::string& path, std::string_view name);

// Visits `start` and everything below it. An entry whose name is not valid
// UTF-8 is passed over together with everything below it. At most
// `max_open_dirs` directory descriptors are held (at least one); deeper
// directories' remaining entries are read ahead and their descriptor closed.
// The entry passed to `visit` is valid only during the call.
void walk_tree(std::string_view start, const WalkVisitor& visit, std::size_t max_open_dirs = 64);

}  // namespace orvin_data
