#include "support/scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvin_test {

namespace fs = std::filesystem;

fs::path fast_temp_base() {
  const fs::path shm = "/dev/shm";
  if (::access(shm.c_str(), R_OK | W_OK | X_OK) == 0) return shm;
  return fs::temp_directory_path();
}

ScratchDir::ScratchDir(const fs::path& base) {
  std::string pattern = (base / "orvin_test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.string());
  path_ = pattern;
}

namespace {

// Removes everything below the folder `root` and the folder itself, through
// descriptors and one folder at a time, so that trees deeper than a path
// text can name, and folders without permissions, go too.
void remove_tree(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(root.c_str());
    return;
  }
  std::vector<std::string> names;  // of the folders entered below root
  for (;;) {
    std::string below;
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    while (dir != nullptr) {
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status;
      if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
        below = name;
        break;
      }
      ::unlinkat(fd, entry->d_name, 0);
    }
    if (dir != nullptr) ::closedir(dir);
    if (!below.empty()) {
      [[maybe_unused]] const int ignored = ::fchmodat(fd, below.c_str(), 0700, 0);
      const int next = ::openat(fd, below.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        ::close(fd);
        fd = next;
        names.push_back(below);
        continue;
      }
      // A folder that can be neither entered nor removed ends the clean-up.
      if (::unlinkat(fd, below.c_str(), AT_REMOVEDIR) != 0) {
        ::close(fd);
        return;
      }
      continue;
    }
    if (names.empty()) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return;
    fd = up;
    ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(root.c_str());
}

}  // namespace

ScratchDir::~ScratchDir() {
  remove_tree(path_);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace orvin_test
