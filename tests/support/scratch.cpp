#include "support/scratch.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_test {

namespace fs = std::filesystem;

namespace {

// Lowers this process's file size limit to `most` (or to its hard limit,
// when that is lower).
void limit_file_size(std::uintmax_t most) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  rlim_t wanted = static_cast<rlim_t>(most);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Every test process is bounded before its first test runs: a runaway
// writer in the process fails with EFBIG instead of filling /dev/shm.
const bool process_bounded = [] {
  limit_file_size(max_test_file_bytes);
  ::signal(SIGXFSZ, SIG_IGN);
  return true;
}();

constexpr std::string_view scratch_prefix = "orvin_test.";
constexpr std::string_view binary_copy_prefix = "orvin_test_bin.";

// Parses "{pid}-{start}" at the front of `text`, up to the next '.'.
std::optional<std::pair<pid_t, unsigned long long>> parse_tag(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view tag = text.substr(0, dot);
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos) return {};
  pid_t pid = 0;
  unsigned long long start = 0;
  const auto [pid_end, pid_error] = std::from_chars(tag.data(), tag.data() + dash, pid);
  const auto [start_end, start_error] =
      std::from_chars(tag.data() + dash + 1, tag.data() + tag.size(), start);
  if (pid_error != std::errc{} || pid_end != tag.data() + dash || start_error != std::errc{} ||
      start_end != tag.data() + tag.size() || pid <= 0)
    return {};
  return std::pair{pid, start};
}

// Removes everything below the folder `root` and the folder itself, through
// descriptors and one folder at a time, so that trees deeper than a path
// text can name, and folders without permissions, go too. Returns the bytes
// the tree held (each file once, however many names it has).
std::uintmax_t remove_tree(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(root.c_str());
    return 0;
  }
  std::uintmax_t held = 0;
  std::set<std::pair<dev_t, ino_t>> linked;  // files with several names, counted once
  std::vector<std::string> names;            // of the folders entered below root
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
      const bool known = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
      if (known && S_ISDIR(status.st_mode)) {
        below = name;
        break;
      }
      if (known && (status.st_nlink <= 1 || linked.emplace(status.st_dev, status.st_ino).second))
        held += static_cast<std::uintmax_t>(status.st_blocks) * 512;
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
        return held;
      }
      continue;
    }
    if (names.empty()) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return held;
    fd = up;
    ::unlinkat(fd, names.back().c_str(), AT_REMOVEDIR);
    names.pop_back();
  }
  ::close(fd);
  ::rmdir(root.c_str());
  return held;
}

}  // namespace

fs::path fast_temp_base() {
  const fs::path shm = "/dev/shm";
  if (::access(shm.c_str(), R_OK | W_OK | X_OK) == 0) return shm;
  return fs::temp_directory_path();
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  // "pid (name) state ..." with the start time the 22nd field; the name may
  // hold blanks and parentheses, so the fields are counted after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return {};
  }
  unsigned long long start = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (error != std::errc{} || end != field.data() + field.size()) return {};
  return start;
}

std::string creator_tag() {
  static const std::string tag = [] {
    const pid_t pid = ::getpid();
    return std::to_string(pid) + "-" + std::to_string(process_start_ticks(pid).value_or(0));
  }();
  return tag;
}

void remove_stale_scratch(const fs::path& base) {
  const auto own_start = process_start_ticks(::getpid());
  if (!own_start) return;
  std::error_code error;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    std::string_view rest = name;
    if (rest.starts_with(binary_copy_prefix)) {
      rest.remove_prefix(binary_copy_prefix.size());
    } else if (rest.starts_with(scratch_prefix)) {
      rest.remove_prefix(scratch_prefix.size());
    } else {
      continue;
    }
    const auto tag = parse_tag(rest);
    if (!tag) continue;
    struct stat status;
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid())
      continue;
    const auto [pid, start] = *tag;
    if (start > *own_start) continue;                 // made by a process younger than this one
    if (process_start_ticks(pid) == start) continue;  // its creator is alive
    stale.push_back(entry.path());
  }
  for (const auto& folder : stale) remove_tree(folder);
}

fs::path make_tagged_folder(const fs::path& base, std::string_view prefix) {
  static std::once_flag cleaned;
  std::call_once(cleaned, [] {
    remove_stale_scratch(fast_temp_base());
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (!error && temp != fast_temp_base()) remove_stale_scratch(temp);
  });
  std::string pattern = (base / (std::string(prefix) + creator_tag() + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed in " + base.string() + ": " + std::strerror(errno));
  return pattern;
}

ScratchDir::ScratchDir(const fs::path& base) : path_(make_tagged_folder(base, scratch_prefix)) {}

ScratchDir::~ScratchDir() {
  const std::uintmax_t held = remove_tree(path_);
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  if (held > max_scratch_bytes)
    ADD_FAILURE() << "the scratch folder " << path_ << " held " << held << " bytes, more than the "
                  << max_scratch_bytes << " a test may write";
}

}  // namespace orvin_test

// truncate() of the test process, with the file size bound lifted for the
// call: a file made longer by truncate is sparse and takes no memory, and
// tests make such files of many GiB to see that the program reads only what
// it needs. Every call that writes bytes stays bounded.
extern "C" int truncate(const char* path, off_t length) noexcept {
  using Truncate = int (*)(const char*, off_t);
  static const auto real = reinterpret_cast<Truncate>(::dlsym(RTLD_NEXT, "truncate"));
  rlimit limit{};
  const bool lifted = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != limit.rlim_max;
  if (lifted) {
    rlimit open_limit = limit;
    open_limit.rlim_cur = open_limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &open_limit);
  }
  const int result = real(path, length);
  const int saved_errno = errno;
  if (lifted) ::setrlimit(RLIMIT_FSIZE, &limit);
  errno = saved_errno;
  return result;
}
