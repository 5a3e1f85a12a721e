#include "store/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "sys/path.hpp"

namespace orvin_store {

namespace {

constexpr std::size_t temp_letters = 6;

bool is_temp_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string temp_template(std::string_view target) {
  const std::string_view base = orvin_sys::last_component(target);
  std::string temp(target.substr(0, target.size() - base.size()));
  temp += '.';
  temp += base;
  temp += '.';
  temp.append(temp_letters, 'X');
  temp += temp_suffix;
  return temp;
}

bool is_temp_name(std::string_view name, std::span<const std::string_view> csv_names) {
  for (const std::string_view csv : csv_names) {
    if (name.size() != 1 + csv.size() + 1 + temp_letters + temp_suffix.size()) continue;
    if (name[0] != '.' || name.substr(1, csv.size()) != csv || name[1 + csv.size()] != '.') continue;
    if (!name.ends_with(temp_suffix)) continue;
    const std::string_view random = name.substr(2 + csv.size(), temp_letters);
    if (std::all_of(random.begin(), random.end(), is_temp_letter)) return true;
  }
  return false;
}

void remove_stale_temps(int folder_fd, std::span<const std::string_view> csv_names) {
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_temp_name(entry->d_name, csv_names)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) ::unlinkat(folder_fd, name.c_str(), 0);
}

}  // namespace orvin_store
