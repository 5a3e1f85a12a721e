#include "csv_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "parallel.hpp"
#include "value_forms.hpp"

namespace orvin_data {

namespace {

constexpr std::size_t write_chunk = std::size_t{1} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure that a late write error may show here.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::unexpected<std::string> io_failure(int errnum) {
  return std::unexpected(io_error_text(errnum));
}

// Long runs of a mapped file go out in pieces of write_chunk: one write of
// a hundred megabytes was measured several times slower than the same bytes
// in 1 MiB writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), std::min(bytes.size(), write_chunk));
    if (written < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (written == 0) return std::unexpected(std::string(write_zero_text));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> write_content(int fd, std::span<const std::string_view> lines) {
  std::string chunk;
  chunk.reserve(write_chunk);
  chunk += csv_header;
  for (const std::string_view line : lines) {
    if (chunk.size() + 1 + line.size() > write_chunk) {
      if (auto written = write_all(fd, chunk); !written) return written;
      chunk.clear();
    }
    chunk += '\n';
    if (line.size() >= write_chunk) {
      if (auto written = write_all(fd, chunk); !written) return written;
      chunk.clear();
      if (auto written = write_all(fd, line); !written) return written;
    } else {
      chunk += line;
    }
  }
  return write_all(fd, chunk);
}

// is_valid_utf8, side by side over stretches of lines: a line feed is a
// whole character, so a text is valid exactly when each stretch is.
bool is_valid_utf8_in_parts(std::string_view text) {
  const std::vector<std::size_t> starts = line_stretch_starts(text, part_count(text.size()));
  if (starts.size() == 1) return is_valid_utf8(text);
  std::vector<char> valid(starts.size(), 0);
  run_parts(starts.size(), [&](std::size_t i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    valid[i] = is_valid_utf8(text.substr(starts[i], end - starts[i])) ? 1 : 0;
  });
  return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

bool is_temp_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool split_lines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.reserve(lines.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  bool joined = true;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return joined;
    }
    std::size_t line_end = end;
    if (line_end > start && text[line_end - 1] == '\r') {
      --line_end;
      joined = false;
    }
    lines.push_back(text.substr(start, line_end - start));
    start = end + 1;
  }
  // Here the text is empty or ends in a line feed.
  return joined && text.empty();
}

bool is_header_line(std::string_view line) {
  if (line.size() == csv_header.size() + 1 && line.back() == '\r') line.remove_suffix(1);
  return line == csv_header;
}

bool is_strictly_ascending(std::span<const std::string_view> lines) {
  return std::adjacent_find(lines.begin(), lines.end(), std::greater_equal<>()) == lines.end();
}

namespace {

// The first 16 bytes of a line as two big-endian numbers, missing bytes as 0.
// Where two lines' keys differ they order the lines as their bytes do; equal
// keys leave it to the whole lines. Data lines differ within their first
// bytes (the seconds), so most comparisons end at the keys.
struct KeyedLine {
  std::uint64_t high;
  std::uint64_t low;
  std::string_view line;

  friend bool operator<(const KeyedLine& a, const KeyedLine& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return a.line < b.line;
  }
};

KeyedLine keyed(std::string_view line) {
  std::array<unsigned char, 16> bytes{};
  std::memcpy(bytes.data(), line.data(), std::min(line.size(), bytes.size()));
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    high = high << 8 | bytes[i];
    low = low << 8 | bytes[i + 8];
  }
  return {high, low, line};
}

}  // namespace

void sort_unique(std::vector<std::string_view>& lines) {
  std::vector<KeyedLine> keys;
  keys.reserve(lines.size());
  for (const std::string_view line : lines) keys.push_back(keyed(line));
  std::sort(keys.begin(), keys.end());
  lines.clear();
  for (const KeyedLine& key : keys) {
    if (lines.empty() || lines.back() != key.line) lines.push_back(key.line);
  }
}

bool merge_lines(std::vector<std::string_view>& lines, std::vector<std::string_view>& fresh) {
  if (!is_strictly_ascending(lines)) {
    lines.insert(lines.end(), fresh.begin(), fresh.end());
    sort_unique(lines);
    return false;
  }
  sort_unique(fresh);

  // Keep only the fresh lines that are missing; both lists ascend, so each
  // search starts where the last one ended.
  std::size_t missing = 0;
  auto from = lines.begin();
  for (const std::string_view line : fresh) {
    from = std::lower_bound(from, lines.end(), line);
    if (from == lines.end() || *from != line) fresh[missing++] = line;
  }
  fresh.resize(missing);
  if (missing == 0) return true;

  // Merge from the back, so that no second list is needed; no line of
  // `fresh` equals one of `lines` any more.
  std::size_t old_count = lines.size();
  lines.resize(old_count + missing);
  std::size_t out = lines.size();
  while (missing > 0) {
    if (old_count > 0 && lines[old_count - 1] > fresh[missing - 1]) {
      lines[--out] = lines[--old_count];
    } else {
      lines[--out] = fresh[--missing];
    }
  }
  return false;
}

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
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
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
      if (!is_valid_utf8_in_parts(file.text)) return std::unexpected(std::string(invalid_utf8_text));
      return file;
    }
  }

  // Anything else (a directory fails here with EISDIR) is read to its end.
  auto buffer = std::make_unique<std::string>();
  const auto size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  buffer->resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == buffer->size()) buffer->resize(buffer->size() * 2);
    const ssize_t got = ::read(fd.get(), buffer->data() + used, buffer->size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  buffer->resize(used);
  if (!is_valid_utf8_in_parts(*buffer)) return std::unexpected(std::string(invalid_utf8_text));
  file.text = *buffer;
  file.buffer_ = std::move(buffer);
  return file;
}

namespace {

// One stretch of whole lines of a body, merged on its own.
struct Stretch {
  std::size_t begin = 0, end = 0;  // the stretch's text in the body, without the line feed after it
  std::size_t fresh_begin = 0, fresh_end = 0;  // the fresh lines that go into it
  std::vector<std::string_view> runs;
  std::size_t inserted = 0;  // fresh lines it did not hold
  bool ok = true;            // its lines have the form, and ascend
};

// Checks the form of the stretch's lines and places its fresh lines: each
// line must be greater than the one before and may not end in a CR before a
// line feed; the fresh lines that sort before it are new lines to put in
// front of it, one equal to it is already stored. The fresh lines that sort
// after its last line follow it.
//   body "10;a\n12;c", fresh {"11;b", "12;c", "13;d"}
//   runs {"10;a", "11;b", "12;c", "13;d"}
void merge_stretch(std::string_view body, std::span<const std::string_view> fresh, Stretch& stretch) {
  std::size_t next = stretch.fresh_begin;  // the first fresh line not yet placed
  std::size_t run_start = stretch.begin;   // where the current run of body lines starts
  std::string_view previous;
  bool first = true;
  std::size_t start = stretch.begin;
  for (;;) {
    const std::size_t newline = body.find('\n', start);
    const std::size_t end =
        newline == std::string_view::npos || newline > stretch.end ? stretch.end : newline;
    const std::string_view line = body.substr(start, end - start);
    if (end < body.size() && !line.empty() && line.back() == '\r') {
      stretch.ok = false;
      return;
    }
    if (!first && !(previous < line)) {
      stretch.ok = false;
      return;
    }
    if (next < stretch.fresh_end && fresh[next] < line) {
      // The body lines before this one form a run; the new lines follow it.
      if (start > run_start) stretch.runs.push_back(body.substr(run_start, start - 1 - run_start));
      const std::size_t from = next;
      while (next < stretch.fresh_end && fresh[next] < line) stretch.runs.push_back(fresh[next++]);
      stretch.inserted += next - from;
      run_start = start;
    }
    if (next < stretch.fresh_end && fresh[next] == line) ++next;
    previous = line;
    first = false;
    if (end == stretch.end) break;
    start = end + 1;
  }
  stretch.runs.push_back(body.substr(run_start, stretch.end - run_start));
  stretch.inserted += stretch.fresh_end - next;
  stretch.runs.insert(stretch.runs.end(), fresh.begin() + static_cast<std::ptrdiff_t>(next),
                      fresh.begin() + static_cast<std::ptrdiff_t>(stretch.fresh_end));
}

std::string_view first_line_at(std::string_view body, std::size_t start) {
  return body.substr(start, body.find('\n', start) - start);
}

std::string_view last_line_before(std::string_view body, std::size_t end) {
  const std::size_t newline = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
  const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
  return body.substr(start, end - start);
}

}  // namespace

std::optional<MergedBody> merge_into_text(std::string_view text, std::span<const std::string_view> fresh,
                                          std::size_t parts) {
  MergedBody merged;
  // An empty file (a new store) has no lines, and gets its header.
  if (text.empty() || text == csv_header) {
    merged.runs.assign(fresh.begin(), fresh.end());
    merged.unchanged = !text.empty() && fresh.empty();
    return merged;
  }
  if (!text.starts_with(csv_header)) return std::nullopt;
  // "header\n" ends in a line feed, and a body must not either.
  if (text[csv_header.size()] != '\n' || text.size() == csv_header.size() + 1 || text.back() == '\n')
    return std::nullopt;
  const std::string_view body = text.substr(csv_header.size() + 1);

  // The body is cut into stretches of whole lines, checked and merged side
  // by side; each fresh line goes to the last stretch whose first line is
  // not greater than it (the first stretch takes the ones before them all).
  // Joining the stretches' runs gives what one pass over the body gives,
  // once the line on each side of every cut is known to ascend.
  const std::vector<std::size_t> starts = line_stretch_starts(body, parts);
  std::vector<Stretch> stretches(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    Stretch& stretch = stretches[i];
    stretch.begin = starts[i];
    stretch.end = i + 1 < starts.size() ? starts[i + 1] - 1 : body.size();
    stretch.fresh_begin = i == 0 ? 0 : stretches[i - 1].fresh_end;
    stretch.fresh_end = fresh.size();
    if (i + 1 < starts.size()) {
      const std::string_view next_first = first_line_at(body, starts[i + 1]);
      stretch.fresh_end = static_cast<std::size_t>(
          std::lower_bound(fresh.begin() + static_cast<std::ptrdiff_t>(stretch.fresh_begin), fresh.end(),
                           next_first) -
          fresh.begin());
      if (!(last_line_before(body, stretch.end) < next_first)) return std::nullopt;
    }
  }
  run_parts(stretches.size(), [&](std::size_t i) { merge_stretch(body, fresh, stretches[i]); });

  std::size_t inserted = 0;
  std::size_t run_count = 0;
  for (const Stretch& stretch : stretches) {
    if (!stretch.ok) return std::nullopt;
    inserted += stretch.inserted;
    run_count += stretch.runs.size();
  }
  if (stretches.size() == 1) {
    merged.runs = std::move(stretches.front().runs);
  } else {
    merged.runs.reserve(run_count);
    for (const Stretch& stretch : stretches)
      merged.runs.insert(merged.runs.end(), stretch.runs.begin(), stretch.runs.end());
  }
  merged.unchanged = inserted == 0;
  return merged;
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
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const std::string_view base = std::string_view(target).substr(slash == std::string::npos ? 0 : slash + 1);

  // The leading dot and the ".tmp" suffix keep the name out of every data
  // file pattern and mark it as this program's.
  std::string temp = target.substr(0, slash == std::string::npos ? 0 : slash + 1);
  temp += '.';
  temp += base;
  temp += ".XXXXXX.tmp";
  Fd fd(::mkostemps(temp.data(), 4, O_CLOEXEC));
  if (fd.get() < 0) return io_failure(errno);

  // A rewrite in place would keep the file's owner; so does the new file
  // where the system lets it (a job run as root over a user's store).
  struct stat old;
  if (::stat(target.c_str(), &old) == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    [[maybe_unused]] const int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
  }

  auto written = [&]() -> std::expected<void, std::string> {
    if (::fchmod(fd.get(), static_cast<mode_t>(permissions)) != 0) return io_failure(errno);
    if (auto content = write_content(fd.get(), lines); !content) return content;
    if (::fsync(fd.get()) != 0) return io_failure(errno);
    if (fd.close() != 0) return io_failure(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return io_failure(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }

  // The rename is durable only once the folder is synced. Some file systems
  // cannot sync a folder (EINVAL); the file itself is in place by then.
  const Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return io_failure(errno);
  if (::fsync(folder_fd.get()) != 0 && errno != EINVAL) return io_failure(errno);
  return {};
}

bool is_temp_name(std::string_view name, std::span<const std::string_view> csv_names) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t letters = 6;
  for (const std::string_view csv : csv_names) {
    if (name.size() != 1 + csv.size() + 1 + letters + suffix.size()) continue;
    if (name[0] != '.' || name.substr(1, csv.size()) != csv || name[1 + csv.size()] != '.') continue;
    if (!name.ends_with(suffix)) continue;
    const std::string_view random = name.substr(2 + csv.size(), letters);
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

StoreLock::StoreLock(const char* folder) : fd_(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvin_data
