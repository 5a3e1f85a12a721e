// The process's descriptor limit, the count of what it has open, its
// descriptor table grown ahead, and the memory the system has available.

#include "sys/limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

#include "sys/fd.hpp"

namespace orvin_sys {

std::size_t open_file_limit() {
  constexpr std::size_t unknown = 1024;
  constexpr std::size_t unlimited = std::size_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return unknown;
  if (limit.rlim_cur == RLIM_INFINITY) return unlimited;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_descriptor_count(std::size_t up_to) {
  // /proc/self/fd lists the open descriptors in a few calls; asking each
  // number in turn costs up_to calls (thousands, each slow under a tracer).
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    // The listing holds a descriptor of its own, which is gone again after closedir and so is left
    // out of the count.
    const int own = ::dirfd(listing);
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      int fd = -1;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
      // Entries that are not wholly a number, such as "." and "..", are skipped.
      if (error != std::errc{} || end != name.data() + name.size() || fd == own) continue;
      if (static_cast<std::size_t>(fd) < up_to) ++count;
    }
    ::closedir(listing);
    return count;
  }
  std::size_t count = 0;
  for (std::size_t fd = 0; fd < up_to; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  }
  return count;
}

void reserve_descriptor_table(std::size_t descriptors) {
  const std::size_t room = std::min(descriptors, open_file_limit());
  if (room < 2) return;
  // The table grows to hold the lowest free number at or above the one
  // asked for: a copy of any descriptor there grows it, and its close
  // leaves the table as large.
  const Fd probe(retry_eintr([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!probe.valid()) return;
  const Fd grown(::fcntl(probe.get(), F_DUPFD_CLOEXEC, static_cast<int>(room - 1)));
}

std::optional<std::uint64_t> memory_available() {
  const Fd fd(retry_eintr([] { return ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!read_to_end(fd.get(), text, 4096)) return std::nullopt;
  constexpr std::string_view key = "MemAvailable:";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* first = text.data() + at + key.size();
  const char* last = text.data() + text.size();
  while (first < last && *first == ' ') ++first;
  std::uint64_t kib = 0;
  if (std::from_chars(first, last, kib).ec != std::errc{}) return std::nullopt;
  return kib * 1024;
}

}  // namespace orvin_sys
