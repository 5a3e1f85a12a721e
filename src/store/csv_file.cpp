#include "store/csv_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "store/lines.hpp"
#include "store/temporaries.hpp"
#include "sys/fd.hpp"
#include "sys/parallel.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

namespace orvin_store {

namespace {

constexpr std::size_t write_chunk = std::size_t{1} << 20;

std::unexpected<std::string> io_failure(int errnum) {
  return std::unexpected(orvin_sys::io_error_text(errnum));
}

std::unexpected<std::string> io_failure(const orvin_sys::IoError& error) {
  return std::unexpected(error.text());
}

// The header and the lines, gathered into pieces of about write_chunk; a line
// longer than that (a long run of a mapped file) goes out on its own.
std::expected<void, orvin_sys::IoError> write_content(int fd, std::span<const std::string_view> lines) {
  std::string chunk;
  chunk.reserve(write_chunk);
  chunk += csv_header;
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
  return orvin_sys::write_all(fd, chunk);
}

// is_valid_utf8, side by side over stretches of lines: a line feed is a
// whole character, so a text is valid exactly when each stretch is.
bool is_valid_utf8_in_parts(std::string_view text) {
  const std::vector<std::size_t> starts = line_stretch_starts(text, orvin_sys::part_count(text.size()));
  if (starts.size() == 1) return orvin_sys::is_valid_utf8(text);
  std::vector<char> valid(starts.size(), 0);
  orvin_sys::run_parts(starts.size(), [&](std::size_t i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    valid[i] = orvin_sys::is_valid_utf8(text.substr(starts[i], end - starts[i])) ? 1 : 0;
  });
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

}  // namespace

CsvFile::~CsvFile() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

CsvFile::CsvFile(CsvFile&& other) noexcept
    : text(std::exchange(other.text, {})),
      permissions(other.permissions),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      buffer_(std::move(other.buffer_)) {}

CsvFile& CsvFile::operator=(CsvFile&& other) noexcept {
  if (this != &other) {
    if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
    text = std::exchange(other.text, {});
    permissions = other.permissions;
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapping_size_ = std::exchange(other.mapping_size_, 0);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

std::expected<CsvFile, std::string> read_csv_file(const char* path) {
  const orvin_sys::Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return io_failure(errno);
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) return io_failure(errno);

  CsvFile file;
  file.permissions = static_cast<unsigned>(status.st_mode) & 07777u;
  // A regular file is mapped, not copied: a store file of millions of lines
  // is then read once, by the checks that walk it, with no buffer to fill.
  // Runs of this program replace the files by rename, so a mapped file never
  // changes under a run.
  if (S_ISREG(status.st_mode) && status.st_size > 0) {
    const auto size = static_cast<std::size_t>(status.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapping != MAP_FAILED) {
      file.mapping_ = mapping;
      file.mapping_size_ = size;
      file.text = std::string_view(static_cast<const char*>(mapping), size);
      if (!is_valid_utf8_in_parts(file.text))
        return std::unexpected(std::string(orvin_sys::invalid_utf8_text));
      return file;
    }
  }

  // Anything else (a directory fails here with EISDIR) is read to its end.
  auto buffer = std::make_unique<std::string>();
  const auto size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  if (auto read = orvin_sys::read_to_end(fd.get(), *buffer, size); !read) return io_failure(read.error());
  if (!is_valid_utf8_in_parts(*buffer)) return std::unexpected(std::string(orvin_sys::invalid_utf8_text));
  file.text = *buffer;
  file.buffer_ = std::move(buffer);
  return file;
}

std::expected<void, std::string> write_csv_file(const char* path, std::span<const std::string_view> lines,
                                                unsigned permissions) {
  std::string target(path);
  struct stat status;
  if (::lstat(path, &status) == 0 && S_ISLNK(status.st_mode)) {
    // A buffer of our own: nothing to free when the copy below throws.
    std::array<char, PATH_MAX> resolved;
    if (::realpath(path, resolved.data()) == nullptr) return io_failure(errno);
    target = resolved.data();
  }
  const std::string folder(orvin_sys::parent_folder(target));
  std::string temp = temp_template(target);
  orvin_sys::Fd fd(::mkostemps(temp.data(), static_cast<int>(temp_suffix.size()), O_CLOEXEC));
  if (fd.get() < 0) return io_failure(errno);

  // A rewrite in place would keep the file's owner; so does the new file
  // where the system lets it (a job run as root over a user's store).
  struct stat old;
  if (::stat(target.c_str(), &old) == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
  }

  auto written = [&]() -> std::expected<void, std::string> {
    if (::fchmod(fd.get(), static_cast<mode_t>(permissions)) != 0) return io_failure(errno);
    if (auto content = write_content(fd.get(), lines); !content) return io_failure(content.error());
    if (::fsync(fd.get()) != 0) return io_failure(errno);
    if (auto closed = fd.close(); !closed) return io_failure(closed.error());
    if (::rename(temp.c_str(), target.c_str()) != 0) return io_failure(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }

  // The rename is durable only once the folder is synced. Some file systems
  // cannot sync a folder (EINVAL); the file itself is in place by then.
  const orvin_sys::Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return io_failure(errno);
  if (::fsync(folder_fd.get()) != 0 && errno != EINVAL) return io_failure(errno);
  return {};
}

}  // namespace orvin_store
