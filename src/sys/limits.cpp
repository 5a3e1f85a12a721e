#include "sys/limits.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>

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
    const int own = ::dirfd(listing);
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      int fd = -1;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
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

DescriptorBudget descriptor_budget(std::size_t workers, std::size_t limit, std::size_t open_now) {
  // The CSV file being read, the temporary file, the folder opened for its
  // sync, and a few for the unforeseen.
  constexpr std::size_t store_reserve = 6;
  const std::size_t taken = open_now + store_reserve;
  std::size_t spare = limit > taken ? limit - taken : 0;
  DescriptorBudget budget{};
  // Each worker is one open data file at a time; without spare descriptors
  // the files are decoded on the calling thread.
  budget.workers = std::min(workers, spare / 2);
  spare -= budget.workers;
  budget.walker_dirs = std::clamp<std::size_t>(spare * 2 / 3, 1, 64);
  spare -= std::min(spare, budget.walker_dirs);
  budget.queue_dirs = std::min<std::size_t>(spare, 32);
  spare -= budget.queue_dirs;
  const std::size_t readers = std::max<std::size_t>(1, budget.workers);
  const std::size_t left = spare > readers ? spare - readers : 0;
  budget.files_in_flight = std::clamp(left, readers, max_files_in_flight);
  return budget;
}

DescriptorBudget descriptor_budget(std::size_t workers) {
  const std::size_t limit = open_file_limit();
  // Counting beyond a few thousand costs more than it tells.
  return descriptor_budget(workers, limit, open_descriptor_count(std::min<std::size_t>(limit, 4096)));
}

}  // namespace orvin_sys
