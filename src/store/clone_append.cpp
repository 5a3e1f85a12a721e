#include "store/clone_append.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "store/lines.hpp"
#include "sys/fd.hpp"
#include "sys/reflink.hpp"

namespace orvin_store {

namespace {

std::unexpected<orvin_sys::IoError> last_error() {
  return std::unexpected(orvin_sys::IoError{errno, {}});
}

// Empties the temporary again after a clone that is not used; a refused
// clone has written nothing, and then nothing is changed.
std::expected<CloneAppend, orvin_sys::IoError> undo_clone(int temp_fd) {
  struct stat status;
  if (orvin_sys::retry_eintr([&] { return ::fstat(temp_fd, &status); }) != 0) return last_error();
  if (status.st_size != 0 && orvin_sys::retry_eintr([&] { return ::ftruncate(temp_fd, 0); }) != 0)
    return last_error();
  return CloneAppend::not_possible;
}

}  // namespace

std::expected<void, orvin_sys::IoError> write_joined_lines(int fd, std::string_view head,
                                                           std::span<const std::string_view> lines) {
  constexpr std::size_t write_chunk = std::size_t{1} << 20;
  std::string chunk;
  chunk.reserve(write_chunk);
  chunk += head;
  for (const std::string_view line : lines) {
    if (chunk.size() + 1 + line.size() > write_chunk) {
      if (auto written = orvin_sys::write_all(fd, chunk); !written) return written;
      chunk.clear();
    }
    chunk += '\n';
    if (line.size() >= write_chunk) {
      if (auto written = orvin_sys::write_all(fd, chunk); !written) return written;
      chunk.clear();
      if (auto written = orvin_sys::write_all(fd, line); !written) return written;
    } else {
      chunk += line;
    }
  }
  if (chunk.empty()) return {};
  return orvin_sys::write_all(fd, chunk);
}

std::optional<std::size_t> appended_from(std::string_view text, std::span<const std::string_view> runs) {
  if (!text.starts_with(csv_header)) return std::nullopt;
  std::size_t at = csv_header.size();  // the end of what the runs so far make
  std::size_t index = 0;
  while (at < text.size()) {
    if (text[at] != '\n' || index == runs.size()) return std::nullopt;
    const std::size_t from = at + 1;
    const std::string_view run = runs[index];
    // A run that starts at `from` is these very bytes of the text; only an
    // empty one may start at its end (and adds nothing).
    if (run.data() != text.data() + from || run.size() > text.size() - from) return std::nullopt;
    at = from + run.size();
    ++index;
  }
  return index;
}

std::expected<CloneAppend, orvin_sys::IoError> clone_and_append(int old_fd, std::string_view old_text,
                                                                std::span<const std::string_view> runs,
                                                                int temp_fd) {
  if (old_fd < 0) return CloneAppend::not_possible;
  const std::optional<std::size_t> from = appended_from(old_text, runs);
  if (!from) return CloneAppend::not_possible;
  if (!orvin_sys::clone_whole_file(old_fd, temp_fd)) return undo_clone(temp_fd);

  // The clone is of the file as it is now; one of another size is not the
  // text that was checked and merged.
  struct stat status;
  if (orvin_sys::retry_eintr([&] { return ::fstat(temp_fd, &status); }) != 0) return last_error();
  if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) != old_text.size())
    return undo_clone(temp_fd);
  if (::lseek(temp_fd, status.st_size, SEEK_SET) < 0) return last_error();
  if (auto written = write_joined_lines(temp_fd, {}, runs.subspan(*from)); !written)
    return std::unexpected(written.error());
  return CloneAppend::done;
}

}  // namespace orvin_store
