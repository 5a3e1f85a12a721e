#pragma once

// The lock that keeps two runs over one store apart.

#include <expected>
#include <string>
#include <utility>

#include "sys/fd.hpp"

namespace orvin_store {

// An exclusive flock on a folder, held from acquire() (which waits for any
// other holder, of a shared lock as of an exclusive one) until the object
// goes.
class StoreLock {
 public:
  // Opens `folder` (walked by the link rule of sys/safe_path.hpp) and locks
  // it; a flock interrupted by a signal is made
  // again. A folder that cannot be opened gives a lock that holds nothing
  // (fd() is -1) and no failure: the run then fails on the store's own
  // files with their usual texts. A flock that fails otherwise (EIO,
  // ENOLCK, ...) is a failure: "Error locking store folder {folder}: {I/O
  // failure text}", so that no run goes on unlocked without saying so.
  static std::expected<StoreLock, std::string> acquire(const char* folder);

  int fd() const { return fd_.get(); }

 private:
  explicit StoreLock(orvin_sys::Fd fd) : fd_(std::move(fd)) {}
  orvin_sys::Fd fd_;
};

}  // namespace orvin_store
