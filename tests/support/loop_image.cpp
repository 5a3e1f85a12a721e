/*
 * Builds a small file system in an image file under /dev/shm, mounts it through a loop device and
 * takes it down again when its LoopImage goes. make() first clears folders left by ended
 * processes, then creates a folder, sizes the image, runs mkfs and mounts. The folder name carries
 * the process id, which is how a later run tells a stale folder from one in use. Apart from that,
 * shared_bytes() asks the kernel how much of a file lies in shared extents.
 */
#include "support/loop_image.hpp"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/process.hpp"

namespace orvin_test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view folder_prefix = "orvin_image.";

std::string find_program(std::string_view name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const fs::path path = fs::path(folder) / name;
    if (::access(path.c_str(), X_OK) == 0) return path.string();
  }
  return {};
}

RunResult run_program(const std::string& program, std::vector<std::string> args) {
  RunOptions options;
  options.program = program;
  options.argv0 = program;
  options.args = std::move(args);
  options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  return run(options);
}

void unmount(const fs::path& mount_point) {
  // A file system still busy for a moment (a descriptor being closed) is
  // tried again, and at last detached: it goes once nothing holds it.
  for (int tries = 0; tries < 50; ++tries) {
    // EINVAL (not a mount point) and ENOENT (no such path) count as done, so a folder whose mount
    // never happened can be cleaned the same way. EBUSY is retried for about a second, 50 times 20
    // ms.
    if (::umount2(mount_point.c_str(), 0) == 0 || errno == EINVAL || errno == ENOENT) return;
    if (errno != EBUSY) break;
    ::usleep(20'000);
  }
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

void remove_folder(const fs::path& folder) {
  // Unmounting comes first: remove_all would otherwise walk into the mounted file system and then
  // fail on the busy mount point.
  unmount(folder / "mnt");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Folders "orvin_image.{pid}.XXXXXX" of processes that no longer run.
void remove_stale_images(const fs::path& base) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(folder_prefix)) continue;
    const long pid = std::strtol(name.c_str() + folder_prefix.size(), nullptr, 10);
    // Signal 0 only probes. Just ESRCH proves the process gone; EPERM means it runs under another
    // user, so its folder stays. A name without a positive number goes too, and never reaches
    // kill, where 0 or less would mean a process group.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) remove_folder(entry.path());
  }
}

}  // namespace

std::string_view fs_kind_name(FsKind kind) {
  switch (kind) {
    case FsKind::xfs:
      return "xfs";
    case FsKind::btrfs:
      return "btrfs";
    case FsKind::ext4_whole_seconds:
      break;
  }
  return "ext4";
}

LoopImage::LoopImage(fs::path folder) : folder_(std::move(folder)) {}

LoopImage::~LoopImage() {
  remove_folder(folder_);
}

// Returns null with the cause in `why` where the machine lacks something, but throws when the
// image file or mkfs fails.
std::unique_ptr<LoopImage> LoopImage::make(FsKind kind, std::string& why) {
  const std::string kind_name(fs_kind_name(kind));
  if (!root_powers()) {
    why = "mounting the " + kind_name + " test image needs root's powers: " + no_root_powers_reason();
    return nullptr;
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    why = "no loop devices here (/dev/loop-control)";
    return nullptr;
  }
  const std::string mkfs = find_program("mkfs." + kind_name);
  const std::string mount = find_program("mount");
  if (mkfs.empty() || mount.empty()) {
    why = "mkfs." + kind_name + " or mount is not installed (scripts/setup-deps check)";
    return nullptr;
  }

  const fs::path base = "/dev/shm";
  remove_stale_images(base);
  std::string pattern =
      (base / (std::string(folder_prefix) + std::to_string(::getpid()) + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    why = "cannot make a folder in /dev/shm: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // From here the object owns the folder, so each later return or throw unmounts and deletes it.
  std::unique_ptr<LoopImage> image(new LoopImage(pattern));
  const fs::path file = image->folder_ / "image";
  const fs::path mount_point = image->folder_ / "mnt";
  fs::create_directory(mount_point);
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The product is taken before the shift: 300 * 1 << 20 is 314572800 bytes, or 300 MiB.
    const off_t size = (kind == FsKind::xfs ? 300 : kind == FsKind::btrfs ? 128 : 32) * off_t{1} << 20;
    const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0) ::close(fd);
    if (!made) throw std::runtime_error("cannot make the image file " + file.string());
  }
  std::vector<std::string> mkfs_args = {"-q"};
  if (kind == FsKind::xfs) mkfs_args.insert(mkfs_args.end(), {"-m", "reflink=1"});
  // Inodes of 128 bytes have no room for the extra timestamp fields that hold nanoseconds.
  if (kind == FsKind::ext4_whole_seconds) mkfs_args.insert(mkfs_args.end(), {"-I", "128"});
  mkfs_args.push_back(file.string());
  const RunResult made = run_program(mkfs, mkfs_args);
  if (made.status != 0) throw std::runtime_error("mkfs." + kind_name + " failed: " + made.err);
  const RunResult mounted =
      run_program(mount, {"-t", kind_name, "-o", "loop", file.string(), mount_point.string()});
  if (mounted.status != 0) {
    why = "this machine does not mount " + kind_name + " from a loop device: " + mounted.err;
    return nullptr;
  }
  image->mount_point_ = mount_point;
  return image;
}

std::uint64_t shared_bytes(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  constexpr std::size_t batch = 64;
  // One header followed by room for 64 extents, as the ioctl fills the array behind the struct.
  std::vector<unsigned char> buffer(sizeof(fiemap) + batch * sizeof(fiemap_extent));
  std::uint64_t shared = 0;
  std::uint64_t start = 0;
  for (;;) {
    std::memset(buffer.data(), 0, buffer.size());
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = batch;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
      const int errnum = errno;
      ::close(fd);
      throw std::system_error(errnum, std::generic_category(), "FIEMAP of " + path.string());
    }
    // A file without extents has none to carry the LAST flag, so an empty answer must end the loop
    // as well.
    bool last = map->fm_mapped_extents == 0;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += extent.fe_length;
      // The next batch starts where this extent ends: one at 8192 of length 4096 gives 12288.
      start = extent.fe_logical + extent.fe_length;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) last = true;
    }
    if (last) break;
  }
  ::close(fd);
  return shared;
}

}  // namespace orvin_test
