#pragma once

// The lock that keeps two runs over one store apart.

#include "sys/fd.hpp"

namespace orvin_store {

// An exclusive flock on a folder, held from construction (which waits for
// another holder) to destruction. A folder that cannot be opened gives no
// lock and no failure: fd() is then -1.
class StoreLock {
 public:
  explicit StoreLock(const char* folder);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  int fd() const { return fd_.get(); }

 private:
  orvin_sys::Fd fd_;
};

}  // namespace orvin_store
