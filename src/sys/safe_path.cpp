// The walk of a path by descriptor under the link rule, and the open of
// what it found without following a link.

#include "sys/safe_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace orvin_sys {

namespace {

// The kernel's own limit of links followed in one walk.
constexpr int max_links = 40;

std::unexpected<PathFailure> system_failure(int errnum) {
  return std::unexpected(PathFailure{PathFailure::Kind::system, errnum});
}

Fd open_at(int at, const char* name, int flags) {
  return Fd(retry_eintr([&] { return ::openat(at, name, flags | O_CLOEXEC); }));
}

bool status_of(int fd, struct stat& status) {
  return retry_eintr([&] { return ::fstat(fd, &status); }) == 0;
}

// The components of `path`, last first, so that the walk takes them from
// the back; empty components and "." are left out.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_back(*it);
}

}  // namespace

std::string PathFailure::text() const {
  switch (kind) {
    case Kind::planted_link:
      return std::string(planted_link_text);
    case Kind::replaced:
      return io_error_text(EAGAIN);
    case Kind::system:
      break;
  }
  return io_error_text(errnum);
}

bool may_follow_link(uid_t link_owner, mode_t folder_mode, uid_t folder_owner) {
  const bool shared = (folder_mode & S_ISVTX) != 0 && (folder_mode & S_IWOTH) != 0;
  return !shared || link_owner == ::geteuid() || link_owner == folder_owner;
}

std::expected<WalkedPath, PathFailure> walk_path(std::string_view path) {
  if (path.empty()) return system_failure(ENOENT);
  std::vector<std::string> pending;
  push_components(path, pending);
  WalkedPath walked;
  walked.folder = open_at(AT_FDCWD, path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY);
  struct stat folder_status {};
  if (!walked.folder.valid() || !status_of(walked.folder.get(), folder_status)) return system_failure(errno);
  // "/" or "." alone: the folder itself is the entry.
  if (pending.empty()) pending.emplace_back(".");
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    Fd entry = open_at(walked.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (!entry.valid()) {
      if (errno == ENOENT && last && !walked.through_link) {
        walked.name = std::move(name);
        return walked;
      }
      return system_failure(errno);
    }
    struct stat status {};
    if (!status_of(entry.get(), status)) return system_failure(errno);
    if (S_ISLNK(status.st_mode)) {
      if (++links > max_links) return system_failure(ELOOP);
      if (!may_follow_link(status.st_uid, folder_status.st_mode, folder_status.st_uid))
        return std::unexpected(PathFailure{PathFailure::Kind::planted_link, 0});
      char target[PATH_MAX];
      const ssize_t size = retry_eintr([&] { return ::readlinkat(entry.get(), "", target, sizeof target); });
      if (size < 0) return system_failure(errno);
      if (static_cast<std::size_t>(size) >= sizeof target) return system_failure(ENAMETOOLONG);
      if (size == 0) return system_failure(ENOENT);
      const std::string_view text(target, static_cast<std::size_t>(size));
      if (last) walked.through_link = true;
      push_components(text, pending);
      if (text.starts_with('/')) {
        walked.folder = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
        if (!walked.folder.valid() || !status_of(walked.folder.get(), folder_status))
          return system_failure(errno);
      }
      // A link to "/" or "." leads to the folder it ends in.
      if (pending.empty()) pending.emplace_back(".");
      continue;
    }
    if (last) {
      walked.name = std::move(name);
      walked.exists = true;
      walked.status = status;
      return walked;
    }
    if (!S_ISDIR(status.st_mode)) return system_failure(ENOTDIR);
    walked.folder = std::move(entry);
    folder_status = status;
  }
  return system_failure(ENOENT);
}

std::expected<Fd, PathFailure> open_walked(const WalkedPath& walked, int flags) {
  // The caller's flags are not known here: the fortified openat checks that
  // they ask for no mode.
  int opened = -1;
  while ((opened = ::openat(walked.folder.get(), walked.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)) < 0 &&
         errno == EINTR) {
  }
  Fd fd(opened);
  if (!fd.valid()) {
    // A link where the walk found none: the entry was swapped.
    if (errno == ELOOP) return std::unexpected(PathFailure{PathFailure::Kind::replaced, 0});
    return system_failure(errno);
  }
  struct stat status {};
  if (!status_of(fd.get(), status)) return system_failure(errno);
  if (!walked.exists || status.st_dev != walked.status.st_dev || status.st_ino != walked.status.st_ino)
    return std::unexpected(PathFailure{PathFailure::Kind::replaced, 0});
  return fd;
}

}  // namespace orvin_sys
