/*
 * Opens, reads, writes and closes descriptors with plain system calls; a failed read, write or
 * close comes back as an IoError. The read and write loops count the bytes already moved and go on
 * from there after a short transfer. Opens, reads and writes go through retry_eintr; the closes do
 * not, and they clear fd_ first so that no descriptor is closed twice.
 */
#include "sys/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace orvin_sys {

namespace {

constexpr std::size_t write_piece = std::size_t{1} << 20;
constexpr std::size_t max_iovecs = 16;

}  // namespace

std::expected<void, IoError> Fd::close() {
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0) return std::unexpected(IoError{errno, {}});
  return {};
}

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int open_path(int at, std::string_view path, int flags) {
  constexpr std::size_t piece_max = 2048;
  Fd folder;
  std::string piece;
  for (;;) {
    std::size_t cut = path.size();
    if (path.size() > piece_max) {
      // Cutting at a slash keeps components whole: a path of 3000 bytes with slashes at 1990 and
      // 2100 gives a first piece of 1990 bytes.
      cut = path.rfind('/', piece_max);
      // A single component longer than a piece cannot name anything.
      if (cut == std::string_view::npos || cut == 0) {
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    piece.assign(path.substr(0, cut));
    const bool last = cut == path.size();
    // For an absolute path openat ignores `at` in the first piece; later pieces have lost their
    // leading slashes, so they resolve against the folder.
    const int base = folder.valid() ? folder.get() : at;
    const int fd = retry_eintr(
        [&] { return ::openat(base, piece.c_str(), last ? flags : O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0 || last) return fd;
    // The previous folder is closed only here, once the next one has been opened relative to it.
    folder = Fd(fd);
    path.remove_prefix(cut);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path.empty()) return folder.release();
  }
}

std::expected<std::size_t, IoError> read_full(int fd, std::span<unsigned char> buffer,
                                              WouldBlock would_block) {
  std::size_t have = 0;
  while (have < buffer.size()) {
    const ssize_t got = retry_eintr([&] { return ::read(fd, buffer.data() + have, buffer.size() - have); });
    if (got < 0 && would_block == WouldBlock::ends_file && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got < 0) return std::unexpected(IoError{errno, {}});
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

std::expected<void, IoError> read_to_end(int fd, std::string& out, std::size_t size_hint) {
  std::size_t used = out.size();
  // The extra byte lets a file of exactly size_hint bytes meet its end without another doubling,
  // and keeps the size above zero so that doubling does grow it.
  out.resize(used + size_hint + 1);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t got = retry_eintr([&] { return ::read(fd, out.data() + used, out.size() - used); });
    if (got < 0) {
      out.resize(used);
      return std::unexpected(IoError{errno, {}});
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const std::string_view> parts, WritevCall call) {
  if (call == nullptr) call = ::writev;
  std::size_t part = 0;
  std::size_t offset = 0;  // into parts[part]
  for (;;) {
    // Skips finished and empty parts, so the vectors gathered below hold at least one byte and a
    // result of 0 is a failure, not an empty write.
    while (part < parts.size() && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    if (part == parts.size()) return {};
    std::array<iovec, max_iovecs> vectors;
    int count = 0;
    std::size_t total = 0;
    for (std::size_t i = part;
         i < parts.size() && count < static_cast<int>(max_iovecs) && total < write_piece; ++i) {
      const std::size_t from = i == part ? offset : 0;
      const std::size_t length = std::min(parts[i].size() - from, write_piece - total);
      if (length == 0) continue;
      // writev only reads through iov_base; the cast is the interface's.
      vectors[static_cast<std::size_t>(count++)] = {const_cast<char*>(parts[i].data() + from), length};
      total += length;
    }
    const ssize_t written = retry_eintr([&] { return call(fd, vectors.data(), count); });
    if (written < 0) return std::unexpected(IoError{errno, {}});
    if (written == 0) return std::unexpected(IoError{0, write_zero_text});
    auto left = static_cast<std::size_t>(written);
    // With parts of 5 and 10 bytes and 8 written, 5 finish the first part and 3 become the offset
    // into the second.
    while (left > 0) {
      const std::size_t here = std::min(left, parts[part].size() - offset);
      offset += here;
      left -= here;
      if (offset == parts[part].size() && left > 0) {
        ++part;
        offset = 0;
      }
    }
  }
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const std::string_view>(&bytes, 1));
}

}  // namespace orvin_sys
