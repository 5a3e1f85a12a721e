// The directory walker: its stack of folders being listed, the read-ahead
// of a listing when a descriptor must be given up, the checked reopening of
// such a folder, and the retries around the program's own shortages.

#include "discovery/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "discovery/folder_identity.hpp"
#include "sys/fd.hpp"

namespace orvin_data {

namespace {

// One directory being listed. While `dir` is open its entries come from
// readdir; once read ahead they come from `ahead`, and `fd` is a descriptor
// of the directory opened again for them (or -1 while none is needed).
struct Frame {
  DIR* dir = nullptr;
  int fd = -1;
  std::vector<std::pair<std::string, unsigned char>> ahead;
  std::size_t next = 0;
  std::size_t path_length = 0;  // length of the directory's own path text
  std::uint64_t id = 0;
  std::size_t depth = 0;  // of the directory itself
  // The folder's identity, taken when its descriptor is given up, so that
  // the folder opened again by its path text is known to be the same one
  // and not what a link put in its place leads to.
  FolderIdentity identity;

  bool holds() const { return dir != nullptr || fd >= 0; }
  int descriptor() const { return dir != nullptr ? ::dirfd(dir) : fd; }
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

unsigned char type_of(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISFIFO(mode)) return DT_FIFO;
  if (S_ISSOCK(mode)) return DT_SOCK;
  if (S_ISCHR(mode)) return DT_CHR;
  if (S_ISBLK(mode)) return DT_BLK;
  return DT_UNKNOWN;
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

class TreeWalk::Walker {
 public:
  Walker(std::string_view start, WalkVisitor visit, WalkOptions options)
      : path_(start),
        visit_(std::move(visit)),
        options_(std::move(options)),
        max_open_(options_.max_open_dirs > 0 ? options_.max_open_dirs : 1),
        start_folder_(options_.start_folder_fd) {}

  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  ~Walker() {
    for (Frame& frame : stack_) release(frame);
  }

  std::expected<void, orvin_sys::IoError> run() {
    walk();
    if (shortage_ != 0) return std::unexpected(orvin_sys::IoError{shortage_, {}});
    return {};
  }

 private:
  void walk() {
    // A NUL cannot stand in a path; such a start names nothing.
    if (path_.find('\0') != std::string::npos) return;
    if (options_.start == WalkStart::visited_folder) {
      const int fd = start_folder_.valid() ? start_folder_.release() : open_with_room([&] {
        return orvin_sys::open_path(AT_FDCWD, path_, folder_flags);
      });
      if (fd < 0) return;
      push(fd, options_.start_depth);
      while (!stack_.empty() && shortage_ == 0) {
        if (!step_top()) return;
      }
      return;
    }
    struct stat status;
    if (!with_room(
            [&] { return orvin_sys::retry_eintr([&] { return ::lstat(path_.c_str(), &status); }) == 0; }))
      return;
    bool is_dir = S_ISDIR(status.st_mode);
    if (S_ISLNK(status.st_mode)) {
      struct stat target;
      is_dir = with_room([&] {
                 return orvin_sys::retry_eintr([&] { return ::stat(path_.c_str(), &target); }) == 0;
               }) &&
               S_ISDIR(target.st_mode);
      if (shortage_ != 0) return;
    }
    const WalkStep step = visit_(WalkEntry{{AT_FDCWD, 0},
                                           path_.c_str(),
                                           path_,
                                           start_name(path_),
                                           type_of(status.st_mode),
                                           options_.start_depth});
    if (step != WalkStep::go_on || !is_dir) return;
    // The start may be a link to a directory: it is the one link followed.
    const int fd = start_folder_.valid() ? start_folder_.release() : open_with_room([&] {
      return orvin_sys::open_path(AT_FDCWD, path_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    });
    if (fd < 0) return;
    push(fd, options_.start_depth);
    while (!stack_.empty() && shortage_ == 0) {
      if (!step_top()) return;
    }
  }

  // Visits the next entry of the top frame, or pops it at the end of its
  // listing. False when the visitor ended the walk.
  bool step_top() {
    Frame& top = stack_.back();
    const char* entry_name = nullptr;
    unsigned char type = DT_UNKNOWN;
    if (top.dir != nullptr) {
      const dirent* entry = next_entry(top.dir, Freeing::allowed);
      if (shortage_ != 0) return false;
      if (entry != nullptr) {
        entry_name = entry->d_name;
        type = entry->d_type;
      }
    } else if (top.next < top.ahead.size()) {
      entry_name = top.ahead[top.next].first.c_str();
      type = top.ahead[top.next].second;
      ++top.next;
    }
    if (entry_name == nullptr) {
      // The end of the listing, or a failure to read it: either way this
      // directory is done.
      release(top);
      stack_.pop_back();
      return true;
    }
    // The entries of a listing read ahead need a descriptor of their
    // directory again; one that cannot be opened any more (gone, or no
    // longer permitted) is passed over with the rest of its listing.
    if (!top.holds() && !reopen(stack_.size() - 1)) {
      top.ahead.clear();
      return shortage_ == 0;
    }
    const std::string_view entry_view(entry_name);
    path_.resize(top.path_length);
    join_path(path_, entry_view);
    const int at = top.descriptor();
    if (type == DT_UNKNOWN || options_.withhold_entry_types) {
      struct stat status;
      if (!with_room([&] {
            return orvin_sys::retry_eintr(
                       [&] { return ::fstatat(at, entry_name, &status, AT_SYMLINK_NOFOLLOW); }) == 0;
          }))
        return shortage_ == 0;  // vanished since it was listed
      type = type_of(status.st_mode);
    }
    const WalkStep step = visit_(WalkEntry{{at, top.id},
                                           entry_name,
                                           path_,
                                           std::string_view(path_).substr(path_.size() - entry_view.size()),
                                           type,
                                           top.depth + 1});
    if (step == WalkStep::stop) return false;
    if (step == WalkStep::skip_subtree || type != DT_DIR) return true;
    // O_NOFOLLOW: an entry swapped for a link since it was listed is not
    // entered.
    const int fd = open_with_room(
        [&] { return orvin_sys::retry_eintr([&] { return ::openat(at, entry_name, folder_flags); }); });
    if (fd >= 0) push(fd, top.depth + 1);
    return shortage_ == 0;
  }

  // Whether a listing that meets a shortage may free descriptors and memory
  // to go on: not while it is read ahead to free a descriptor itself.
  enum class Freeing : std::uint8_t { allowed, not_now };

  // The next entry but "." and "..", or null at the end of the listing or
  // when it cannot be read on; an interrupted read is made again, and one
  // that fails for lack of memory or descriptors is made again once some
  // are freed (or ends the walk: see with_room).
  const dirent* next_entry(DIR* dir, Freeing freeing) {
    const dirent* entry = nullptr;
    const auto read = [&] {
      do {
        errno = 0;
        entry = ::readdir(dir);
      } while ((entry != nullptr && is_dot_or_dot_dot(entry->d_name)) ||
               (entry == nullptr && errno == EINTR));
      return entry != nullptr || errno == 0;
    };
    if (freeing == Freeing::allowed) {
      with_room(read);
    } else if (!read() && orvin_sys::is_shortage(errno)) {
      shortage_ = errno;
    }
    return entry;
  }

  void push(int fd, std::size_t depth) {
    DIR* dir = nullptr;
    if (!with_room([&] { return (dir = ::fdopendir(fd)) != nullptr; })) {
      ::close(fd);
      return;
    }
    Frame frame;
    frame.dir = dir;
    frame.path_length = path_.size();
    frame.id = ++last_id_;
    frame.depth = depth;
    stack_.push_back(std::move(frame));
    ++open_count_;
    while (open_count_ > max_open_ && shed()) {
    }
  }

  // Gives up the descriptor of the oldest frame that holds one, but never
  // the top's: an open listing is read ahead first. False when there is none.
 public:
  bool shed() {
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      Frame& frame = stack_[i];
      if (!frame.holds()) continue;
      // A folder whose identity cannot be taken could not be checked when
      // opened again: it keeps its descriptor.
      const auto identity = identity_of(frame.descriptor());
      if (!identity) continue;
      frame.identity = *identity;
      if (frame.dir != nullptr) {
        while (const dirent* entry = next_entry(frame.dir, Freeing::not_now))
          frame.ahead.emplace_back(entry->d_name, entry->d_type);
      }
      release(frame);
      return true;
    }
    return false;
  }

 private:
  void release(Frame& frame) {
    if (frame.dir != nullptr) {
      ::closedir(frame.dir);
      frame.dir = nullptr;
      --open_count_;
    } else if (frame.fd >= 0) {
      ::close(frame.fd);
      frame.fd = -1;
      --open_count_;
    }
  }

  // Opens frame `index`'s directory again by its path text from the start.
  // No frame below it holds a descriptor to open it from: shed() gives up
  // the oldest first, and only the top frame is ever opened again, so the
  // frames that hold one are always the topmost. The text may lead through
  // a link put in place of a folder since: what it opens counts only when
  // it is the folder given up (device and inode), else the folder is gone.
  bool reopen(std::size_t index) {
    Frame& frame = stack_[index];
    const std::string_view path = std::string_view(path_).substr(0, frame.path_length);
    const int fd = open_with_room([&] { return reopen_same_folder(path, frame.identity); });
    if (fd < 0) return false;
    frame.fd = fd;
    ++open_count_;
    while (open_count_ > max_open_ && shed()) {
    }
    return true;
  }

  // Runs `attempt` (true when it succeeded, else errno tells why) until it
  // succeeds or fails for a reason of the folder's or entry's own. When it
  // fails for lack of descriptors or memory (orvin_sys::is_shortage), what
  // can be freed is freed and it is tried again (once more even when
  // nothing could be: memory may come back); when it still fails, the walk
  // ends with that shortage (shortage_) instead of passing anything over.
  // Returns whether it succeeded; errno is that of the last attempt.
  template <typename Attempt>
  bool with_room(Attempt&& attempt) {
    bool tried_again = false;
    for (;;) {
      if (attempt()) return true;
      const int cause = errno;
      if (!orvin_sys::is_shortage(cause)) return false;
      if (!free_some(cause)) {
        if (tried_again) {
          shortage_ = cause;
          errno = cause;
          return false;
        }
        tried_again = true;
      }
    }
  }

  // Frees one thing for an attempt that failed with the shortage `cause`: a
  // descriptor of the walker's own, else one held elsewhere in the process;
  // for descriptors, when neither can be had, it waits for the threads that
  // read to close theirs. False when nothing could be freed.
  bool free_some(int cause) {
    if (shed()) return true;
    return options_.make_room && options_.make_room(cause);
  }

  // Runs `open` (which returns a descriptor, or -1 with errno set) as
  // with_room does.
  template <typename Open>
  int open_with_room(Open&& open) {
    int fd = -1;
    with_room([&] { return (fd = open()) >= 0; });
    return fd;
  }

  std::string path_;
  WalkVisitor visit_;
  WalkOptions options_;
  std::size_t max_open_;
  std::vector<Frame> stack_;
  std::size_t open_count_ = 0;
  std::uint64_t last_id_ = 0;
  int shortage_ = 0;            // the errno that ended the walk, or 0
  orvin_sys::Fd start_folder_;  // WalkOptions::start_folder_fd until the walk opens it
};

TreeWalk::TreeWalk(std::string_view start, WalkVisitor visit, WalkOptions options)
    : walker_(std::make_unique<Walker>(start, std::move(visit), std::move(options))) {}

TreeWalk::~TreeWalk() = default;

std::expected<void, orvin_sys::IoError> TreeWalk::run() {
  return walker_->run();
}

bool TreeWalk::release_one() {
  return walker_->shed();
}

std::string_view start_name(std::string_view start) {
  std::string_view trimmed = start;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return start;
  return last;
}

int open_folder_below(int at, std::string_view below) {
  if (below.empty()) {
    errno = ENOENT;
    return -1;
  }
  int folder = at;
  std::array<char, NAME_MAX + 1> name{};
  for (;;) {
    const std::size_t slash = below.find('/');
    const std::string_view part = below.substr(0, slash);
    if (part.size() > NAME_MAX) {
      if (folder != at) ::close(folder);
      errno = ENAMETOOLONG;
      return -1;
    }
    *std::copy(part.begin(), part.end(), name.begin()) = '\0';
    const int next = orvin_sys::retry_eintr([&] { return ::openat(folder, name.data(), folder_flags); });
    const int cause = errno;
    if (folder != at) ::close(folder);
    errno = cause;
    if (next < 0 || slash == std::string_view::npos) return next;
    folder = next;
    below.remove_prefix(slash + 1);
  }
}

void join_path(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
}

std::expected<void, orvin_sys::IoError> walk_tree(std::string_view start, const WalkVisitor& visit,
                                                  const WalkOptions& options) {
  return TreeWalk(start, visit, options).run();
}

std::expected<void, orvin_sys::IoError> walk_tree(std::string_view start, const WalkVisitor& visit,
                                                  std::size_t max_open_dirs) {
  WalkOptions options;
  options.max_open_dirs = max_open_dirs;
  return walk_tree(start, visit, options);
}

}  // namespace orvin_data
