#include "discovery/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "sys/utf8.hpp"

namespace orvin_data {

namespace {

// One directory being listed. While `dir` is open its entries come from
// readdir; once read ahead they come from `ahead`.
struct Frame {
  DIR* dir = nullptr;
  std::vector<std::pair<std::string, unsigned char>> ahead;
  std::size_t next = 0;
  std::size_t path_length = 0;  // length of the directory's own path text
  std::uint64_t id = 0;
};

void close_frame(Frame& frame) {
  if (frame.dir != nullptr) ::closedir(frame.dir);
  frame.dir = nullptr;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the rest of `frame`'s listing into memory and closes its descriptor.
void read_ahead(Frame& frame) {
  errno = 0;
  while (const dirent* entry = ::readdir(frame.dir)) {
    if (!is_dot_or_dot_dot(entry->d_name)) frame.ahead.emplace_back(entry->d_name, entry->d_type);
  }
  close_frame(frame);
}

unsigned char type_of(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_REG;
}

}  // namespace

std::string_view start_name(std::string_view start) {
  std::string_view trimmed = start;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return start;
  return last;
}

void join_path(std::string& path, std::string_view name) {
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += name;
}

void walk_tree(std::string_view start, const WalkVisitor& visit, std::size_t max_open_dirs) {
  if (max_open_dirs == 0) max_open_dirs = 1;
  // A NUL cannot stand in a path; such a start names nothing.
  if (start.find('\0') != std::string_view::npos) return;
  std::string path(start);

  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return;
  bool is_dir = S_ISDIR(status.st_mode);
  if (S_ISLNK(status.st_mode)) {
    struct stat target;
    is_dir = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  const std::string_view name = start_name(start);
  if (!orvin_sys::is_valid_utf8(name)) return;
  visit(WalkEntry{AT_FDCWD, path.c_str(), 0, path, name});
  if (!is_dir) return;

  std::vector<Frame> stack;
  std::size_t open_count = 0;
  std::size_t oldest_open = 0;  // frames below this index have been read ahead
  std::uint64_t last_id = 0;
  const auto push = [&](int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    Frame frame;
    frame.dir = dir;
    frame.path_length = path.size();
    frame.id = ++last_id;
    stack.push_back(std::move(frame));
    ++open_count;
    while (open_count > max_open_dirs) {
      read_ahead(stack[oldest_open++]);
      --open_count;
    }
  };
  const int start_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_fd < 0) return;
  push(start_fd);

  while (!stack.empty()) {
    Frame& top = stack.back();
    const char* entry_name = nullptr;
    unsigned char type = DT_UNKNOWN;
    if (top.dir != nullptr) {
      errno = 0;
      const dirent* entry = ::readdir(top.dir);
      while (entry != nullptr && is_dot_or_dot_dot(entry->d_name)) entry = ::readdir(top.dir);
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
      if (top.dir != nullptr) {
        close_frame(top);
        --open_count;
      }
      stack.pop_back();
      if (oldest_open > stack.size()) oldest_open = stack.size();
      continue;
    }
    const std::string_view entry_view(entry_name);
    if (!orvin_sys::is_valid_utf8(entry_view)) continue;

    path.resize(top.path_length);
    join_path(path, entry_view);
    const int at = top.dir != nullptr ? ::dirfd(top.dir) : AT_FDCWD;
    const char* open_name = top.dir != nullptr ? entry_name : path.c_str();
    if (type == DT_UNKNOWN) {
      if (::fstatat(at, open_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = type_of(status.st_mode);
    }
    visit(WalkEntry{at, open_name, top.dir != nullptr ? top.id : 0, path,
                    std::string_view(path).substr(path.size() - entry_view.size())});
    if (type != DT_DIR) continue;
    // O_NOFOLLOW: an entry swapped for a link since it was listed is not
    // entered.
    const int fd = ::openat(at, open_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) push(fd);
  }
}

}  // namespace orvin_data
