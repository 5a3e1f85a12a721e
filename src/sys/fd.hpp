#pragma once

// Descriptors and whole reads and writes: the one place where the program
// loops around read(2) and write(2).
//
// Retry rules: a call that fails with EINTR is made again; close(2) never is
// (on Linux the descriptor is gone even when close reports EINTR, and a
// second close could hit a descriptor another thread has just opened).

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sys/io_text.hpp"

namespace orvin_sys {

// Owns one descriptor and closes it when it goes. -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports what close(2) says: a late write error of some
  // file systems shows only here. Nothing is retried; afterwards the object
  // owns nothing.
  std::expected<void, IoError> close();
  void reset();

 private:
  int fd_ = -1;
};

// Calls `call` until it does not fail with EINTR and returns its result;
// errno is that of the last call.
template <typename Call>
auto retry_eintr(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// True for the failures of running out of descriptors, of the process
// (EMFILE) or of the system (ENFILE).
constexpr bool is_out_of_descriptors(int errnum) {
  return errnum == EMFILE || errnum == ENFILE;
}

// True for the failures of the program's own shortages: out of descriptors,
// or of memory (ENOMEM). A call that meets one says nothing of the file or
// folder it was made for.
constexpr bool is_shortage(int errnum) {
  return is_out_of_descriptors(errnum) || errnum == ENOMEM;
}

// openat(at, path, flags), also for a `path` longer than the system takes in
// one call (PATH_MAX): such a path is opened piece by piece, each piece a run
// of whole components of at most 2 KiB, the folders on the way opened with
// O_DIRECTORY and closed again. EINTR is retried. Returns the descriptor, or
// -1 with errno set by the call that failed.
int open_path(int at, std::string_view path, int flags);

// What a read that would block (EAGAIN on a non-blocking descriptor: a pipe
// whose writer has written nothing more) means to read_full: a failure, or
// the end of the file.
enum class WouldBlock : std::uint8_t { fails, ends_file };

// Reads until `buffer` is full or the file ends; returns how many bytes came.
// Fewer than buffer.size() only at the end of the file (and, with
// WouldBlock::ends_file, where a read would block).
std::expected<std::size_t, IoError> read_full(int fd, std::span<unsigned char> buffer,
                                              WouldBlock would_block = WouldBlock::fails);

// Appends everything from `fd` up to its end to `out`, growing it as needed
// (`size_hint` bytes are reserved first).
std::expected<void, IoError> read_to_end(int fd, std::string& out, std::size_t size_hint = 0);

// The call that write_all uses; a seam for tests of short writes.
using WritevCall = ssize_t (*)(int, const iovec*, int);

// Writes all of `parts`, one after the other, resuming after short writes.
// A call that writes nothing fails with write_zero_text. Long parts go out in
// pieces of at most 1 MiB: one write of a hundred megabytes was measured
// several times slower than the same bytes in 1 MiB writes.
std::expected<void, IoError> write_all(int fd, std::span<const std::string_view> parts,
                                       WritevCall call = nullptr);
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace orvin_sys
