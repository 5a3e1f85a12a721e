#include "sys/limits.hpp"

#include <sys/resource.h>

namespace orvin_sys {

std::size_t open_file_limit() {
  constexpr std::size_t unknown = 1024;
  constexpr std::size_t unlimited = std::size_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return unknown;
  if (limit.rlim_cur == RLIM_INFINITY) return unlimited;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace orvin_sys
