#pragma once

// A scratch directory for a fuzz target, made once per process and removed
// at exit (if it is empty by then): under TMPDIR when set, else /dev/shm (a
// RAM file system, so the many small writes and syncs cost no disk), else
// /tmp.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvin_fuzz {

inline std::string& scratch_path() {
  static std::string path;
  return path;
}

inline const std::string& make_scratch_dir() {
  std::string base;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0')
    base = tmpdir;
  else if (::access("/dev/shm", R_OK | W_OK | X_OK) == 0)
    base = "/dev/shm";
  else
    base = "/tmp";
  std::string pattern = base + "/orvin_fuzz.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("orvin fuzz: scratch directory");
    std::abort();
  }
  scratch_path() = pattern;
  std::atexit([] { ::rmdir(scratch_path().c_str()); });
  return scratch_path();
}

}  // namespace orvin_fuzz
