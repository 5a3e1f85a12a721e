#pragma once

// A recursive directory walker: depth first, each directory just before the
// entries inside it, entries of one directory in the system's listing order.
// Symbolic links are not followed, except a starting path that is a link to a
// directory; mounts are crossed.
//
// Failures that the system gives for a folder's own sake (a missing start, a
// directory that cannot be listed or opened for its permissions, an entry
// that vanishes) are passed over silently. The walker's own limit does not
// make it pass anything over: it holds at most a given number of directory
// descriptors, reads the listings of the oldest ahead to stay within it, and
// opens such a folder again by its path text from the start when its entries
// need a descriptor (in pieces where the text is longer than the system takes
// in one call); what that opens counts only when it is the same folder
// (device and inode), so that a folder swapped for a link meanwhile is
// passed over as gone, never walked through the link. Calls interrupted by a
// signal (EINTR) are made again.
//
// The program's own shortages are never taken for the tree's: when a call of
// the walk (opening, listing or examining a folder or an entry) fails for
// lack of descriptors (EMFILE, ENFILE) or of memory (ENOMEM), the walker
// gives up a descriptor of its own, else asks make_room to free something
// elsewhere (or, out of descriptors, to wait until the rest of the process
// has closed what it holds), and tries again; it never waits on a timer.
// When the call still fails, the walk ends there and run() returns that
// errno, so that the caller knows the walk is not whole instead of meeting a
// tree with folders missing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/io_text.hpp"
#include "sys/limits.hpp"

namespace orvin_data {

// A folder whose entries are being visited: a descriptor of it, valid during
// the visit only, and an id that no other folder open at the same time
// shares. For the starting path the descriptor is AT_FDCWD and the id 0.
struct FolderRef {
  int fd;
  std::uint64_t id;
};

struct WalkEntry {
  FolderRef folder;
  // The entry's name in `folder` (for the starting path, the whole start
  // text): open it with openat(folder.fd, open_name, ...).
  const char* open_name;
  std::string_view path;  // the start text, then components joined by join_path
  std::string_view name;  // what file-name patterns are searched in
  // DT_REG, DT_DIR, DT_LNK, DT_FIFO, ... from the listing, or from fstatat
  // where the listing does not tell; DT_UNKNOWN when neither could.
  unsigned char type;
  // Folders between the entry and the start: 0 for the start itself, 1 for
  // the entries of the start folder (counted from WalkOptions::start_depth).
  std::size_t depth = 0;
};

// What the visitor wants next: go on, leave out what lies below this entry
// (a directory is then not entered), or end the walk now.
enum class WalkStep { go_on, skip_subtree, stop };

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;

// What the starting path is: an entry to visit like any other (a link to a
// folder is followed, the one link that is), or a folder whose own entry was
// visited already, by an earlier walk that left its contents to this one: it
// is opened as any folder met inside a walk (a link is not followed, a
// folder that cannot be opened is passed over) and only its entries are
// visited.
enum class WalkStart : std::uint8_t { entry, visited_folder };

struct WalkOptions {
  // Directory descriptors the walker may hold at once (at least one).
  std::size_t max_open_dirs = orvin_sys::most_walker_folders;
  // Asked, when a call fails for lack of descriptors or memory (`cause`, its
  // errno) and the walker has no descriptor of its own left to give up, to
  // free something held elsewhere in the process, waiting for threads that
  // read to close their descriptors if need be; returns false when nothing
  // could be freed.
  std::function<bool(int cause)> make_room;
  // Ignore the entry types of the listings and take every entry's type from
  // fstatat, as on file systems whose listings give none (DT_UNKNOWN: XFS
  // without ftype, some NFS and FUSE mounts). For tests of that path.
  bool withhold_entry_types = false;
  WalkStart start = WalkStart::entry;
  // The start folder already open (the walker takes the descriptor over and
  // closes it), entered instead of the folder the start text names when the
  // walk enters it; the text still names the entries, and with
  // WalkStart::entry it still gives the start's own entry. -1: the folder
  // is opened by the text.
  int start_folder_fd = -1;
  // The depth of the start (see WalkEntry::depth).
  std::size_t start_depth = 0;
};

// Name of the starting path: its last component, trailing slashes ignored;
// the whole text when that component is ".", ".." or there is none ("/").
//   "d/x" -> "x", "d/x//" -> "x", "x" -> "x", "." -> ".", "d/.." -> "d/..",
//   "/" -> "/"
std::string_view start_name(std::string_view start);

// Opens the folder `below` (names joined by single '/', none empty) of the
// folder `at`, one name at a time with O_NOFOLLOW: a name that is a link, or
// anything but a folder, fails there (ENOTDIR) and nothing beyond it
// is reached. EINTR is retried; the folders on the way are closed. Returns
// the descriptor, or -1 with errno set by the call that failed (ENOENT for
// an empty `below`).
int open_folder_below(int at, std::string_view below);

// Appends `name` to the path text `path`, with a '/' between them unless
// `path` already ends in one: "d" and "d/" both give "d/x".
void join_path(std::string& path, std::string_view name);

// One walk of the tree below `start`, for callers that need to reach the
// walker while it runs.
class TreeWalk {
 public:
  TreeWalk(std::string_view start, WalkVisitor visit, WalkOptions options = {});
  ~TreeWalk();
  TreeWalk(const TreeWalk&) = delete;
  TreeWalk& operator=(const TreeWalk&) = delete;

  // Visits `start` and everything below it, once. The entry passed to the
  // visitor is valid only during the call. Returns nothing when the walk
  // was whole (or the visitor ended it), or the shortage that ended it
  // early (see above).
  std::expected<void, orvin_sys::IoError> run();

  // Gives up one of the walker's directory descriptors, never that of the
  // folder being listed (its listing is read ahead and it is opened again
  // when needed); false when there is none to give up. May be called from
  // inside the visitor, and from make_room.
  bool release_one();

 private:
  class Walker;
  std::unique_ptr<Walker> walker_;
};

// Visits `start` and everything below it: TreeWalk(...).run().
std::expected<void, orvin_sys::IoError> walk_tree(std::string_view start, const WalkVisitor& visit,
                                                  const WalkOptions& options = {});
std::expected<void, orvin_sys::IoError> walk_tree(std::string_view start, const WalkVisitor& visit,
                                                  std::size_t max_open_dirs);

}  // namespace orvin_data
