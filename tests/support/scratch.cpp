#include "support/scratch.hpp"

#include <unistd.h>

#include <stdexcept>
#include <string>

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

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // Tests may leave folders without permissions behind; give them back first.
  for (auto it =
           fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

}  // namespace orvin_test
