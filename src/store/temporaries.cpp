// The temporaries of the crash-safe rewrite: their names, the clean-up of
// stale ones, and the slots that let an ending signal, or a failed print,
// remove the ones being written on any thread. Threads meet only at the
// slots (`active`): their atomics are the whole of what is shared, as the
// note at ActiveTemp says; everything else of a TempFile is its owner's.

#include "store/temporaries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "sys/failure.hpp"
#include "sys/path.hpp"
#include "sys/safe_path.hpp"

namespace orvin_store {

namespace {

constexpr std::size_t temp_letters = 6;
constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool is_temp_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// The temporary files being written, for the signal handler and a process
// that ends at a failed print: a slot each, as rows written side by side
// each have one. A slot is taken with `taken` (exchange, so one thread
// wins it); its owner copies the name into the slot's fixed buffer and only
// then publishes the folder, so that the handler, which reads the name
// only after it has taken a published folder with an exchange, reads no
// memory that may be freed under it. The owner takes the folder back (an
// exchange too) before it removes or keeps the file, and gives the slot up
// only when it got the folder: the one that gets the folder from the
// exchange removes the file, and a slot whose folder a handler took is
// never given up, so no one rewrites the name the handler reads.
struct ActiveTemp {
  std::atomic<bool> taken{false};
  std::atomic<int> folder{-1};
  std::array<char, 512> name{};
};

namespace {

std::array<ActiveTemp, max_temps_at_once> active{};
constexpr std::array<int, 4> cleanup_signals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void on_end_signal(int sig) {
  const int saved = errno;
  remove_temps_being_written();
  // SA_RESETHAND has put back the default action; the signal is raised
  // again once the handler returns (it is blocked until then).
  ::raise(sig);
  errno = saved;
}

// A free slot, taken; nullptr when every one is in use.
ActiveTemp* take_slot() {
  for (ActiveTemp& slot : active)
    if (!slot.taken.exchange(true)) return &slot;
  return nullptr;
}

// Letters for a temporary name, without a system call: the process id, the
// clock and a counter, mixed. O_EXCL makes the name safe; the mix only makes
// a clash unlikely.
std::string random_letters() {
  static std::atomic<std::uint64_t> counter{0};
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const auto clock = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::uint64_t count = counter.fetch_add(1) + 1;
  std::uint64_t x =
      pid * std::uint64_t{0x9E3779B97F4A7C15} ^ clock ^ count * std::uint64_t{0xBF58476D1CE4E5B9};
  std::string out(temp_letters, 'a');
  for (char& c : out) {
    x ^= x >> 31;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 29;
    c = letters[x % letters.size()];
  }
  return out;
}

}  // namespace

std::string temp_template(std::string_view target) {
  const std::string_view base = orvin_sys::last_component(target);
  std::string temp(target.substr(0, target.size() - base.size()));
  temp += '.';
  temp += base;
  temp += '.';
  temp.append(temp_letters, 'X');
  temp += temp_suffix;
  return temp;
}

bool is_temp_name(std::string_view name, std::span<const std::string_view> csv_names) {
  for (const std::string_view csv : csv_names) {
    if (name.size() != 1 + csv.size() + 1 + temp_letters + temp_suffix.size()) continue;
    if (name[0] != '.' || name.substr(1, csv.size()) != csv || name[1 + csv.size()] != '.') continue;
    if (!name.ends_with(temp_suffix)) continue;
    const std::string_view random = name.substr(2 + csv.size(), temp_letters);
    if (std::all_of(random.begin(), random.end(), is_temp_letter)) return true;
  }
  return false;
}

void remove_stale_temps(int folder_fd, std::span<const std::string_view> csv_names) {
  const int listing_fd =
      orvin_sys::retry_eintr([&] { return ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing_fd < 0) return;
  // fdopendir checks the descriptor with an fstat, which may be interrupted.
  DIR* dir = nullptr;
  while ((dir = ::fdopendir(listing_fd)) == nullptr && errno == EINTR) {
  }
  if (dir == nullptr) {
    ::close(listing_fd);
    return;
  }
  std::vector<std::string> stale;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // An interrupted listing leaves the stream where it was: read on.
      if (errno == EINTR) continue;
      break;
    }
    if (is_temp_name(entry->d_name, csv_names)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : stale)
    orvin_sys::retry_eintr([&] { return ::unlinkat(folder_fd, name.c_str(), 0); });
}

void remove_stale_temps_beside(std::span<const std::string_view> csv_paths) {
  for (const std::string_view csv_path : csv_paths) {
    // Where the path's links lead, by the same rule as the rewrite: no
    // folder is listed that a planted link points to.
    const auto walked = orvin_sys::walk_path(csv_path);
    if (!walked) continue;
    const orvin_sys::Fd folder_fd(orvin_sys::retry_eintr(
        [&] { return ::openat(walked->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!folder_fd.valid()) continue;
    const std::string_view name = walked->name;
    remove_stale_temps(folder_fd.get(), std::span<const std::string_view>(&name, 1));
  }
}

std::optional<std::uint64_t> free_bytes_beside(std::string_view csv_path) {
  const auto walked = orvin_sys::walk_path(csv_path);
  if (!walked) return std::nullopt;
  struct statvfs status;
  if (orvin_sys::retry_eintr([&] { return ::fstatvfs(walked->folder.get(), &status); }) != 0)
    return std::nullopt;
  return std::uint64_t{status.f_bavail} * std::uint64_t{status.f_frsize};
}

TempFile::TempFile(int folder_fd, std::string name, orvin_sys::Fd fd, ActiveTemp* slot)
    : folder_fd_(folder_fd), name_(std::move(name)), fd_(std::move(fd)), slot_(slot) {}

TempFile::~TempFile() {
  remove();
}

TempFile::TempFile(TempFile&& other) noexcept
    : folder_fd_(other.folder_fd_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      slot_(other.slot_),
      owned_(std::exchange(other.owned_, false)) {}

std::expected<TempFile, orvin_sys::IoError> TempFile::create(int folder_fd, std::string_view target_name) {
  ActiveTemp* const slot = take_slot();
  if (slot == nullptr) return std::unexpected(orvin_sys::IoError{EMFILE, {}});
  std::string name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = orvin_sys::concat({".", target_name, ".", random_letters(), temp_suffix});
    if (name.size() >= slot->name.size()) break;
    // The handler must see the name before the file exists, and must not
    // remove a file of that name that is not ours: publish the folder only
    // once openat has made it.
    std::memcpy(slot->name.data(), name.c_str(), name.size() + 1);
    orvin_sys::Fd fd(orvin_sys::retry_eintr([&] {
      return ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (fd.valid()) {
      slot->folder.store(folder_fd);
      return TempFile(folder_fd, std::move(name), std::move(fd), slot);
    }
    if (errno != EEXIST) {
      const int errnum = errno;
      slot->taken.store(false);
      return std::unexpected(orvin_sys::IoError{errnum, {}});
    }
  }
  slot->taken.store(false);
  if (name.size() >= slot->name.size()) return std::unexpected(orvin_sys::IoError{ENAMETOOLONG, {}});
  return std::unexpected(orvin_sys::IoError{EEXIST, {}});
}

void TempFile::remove() {
  if (!owned_) return;
  owned_ = false;
  fd_.reset();
  // Whoever takes the folder from the slot removes the file. When a
  // signal handler was first, the process is ending: the slot is not given
  // up, so that its name stays as the handler reads it.
  if (slot_->folder.exchange(-1) < 0) return;
  orvin_sys::retry_eintr([&] { return ::unlinkat(folder_fd_, name_.c_str(), 0); });
  slot_->taken.store(false);
}

void TempFile::keep() {
  if (!owned_) return;
  owned_ = false;
  if (slot_->folder.exchange(-1) >= 0) slot_->taken.store(false);
}

void remove_temps_being_written() {
  for (ActiveTemp& slot : active) {
    const int folder = slot.folder.exchange(-1);
    if (folder >= 0) ::unlinkat(folder, slot.name.data(), 0);
  }
}

void install_signal_cleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : cleanup_signals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = on_end_signal;
      action.sa_flags = static_cast<int>(SA_RESETHAND);
      sigemptyset(&action.sa_mask);
      for (const int other : cleanup_signals) sigaddset(&action.sa_mask, other);
      ::sigaction(sig, &action, nullptr);
    }
  });
}

}  // namespace orvin_store
