#pragma once

// The one scratch-folder class of the tests.

#include <filesystem>
#include <string_view>

namespace orvin_test {

// /dev/shm when it is a usable folder (a RAM file system: no disk traffic
// for the big stores), else the system's temporary folder.
std::filesystem::path fast_temp_base();

// A fresh directory under `base` (the system's temporary folder unless
// given), removed with all its contents (folders without permissions
// included) when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvin_test
