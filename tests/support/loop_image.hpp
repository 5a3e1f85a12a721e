#pragma once

// Small file systems of a chosen kind for the tests of what only some file
// systems do (sharing blocks between files; file times of whole seconds):
// an image file in /dev/shm, made by the kind's mkfs and loop-mounted. Root
// only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace orvin_test {

// ext4_whole_seconds: ext4 with 128-byte inodes, whose file times carry no
// sub-second part (as ext3's, and some network and FUSE file systems').
enum class FsKind { xfs, btrfs, ext4_whole_seconds };

std::string_view fs_kind_name(FsKind kind);
inline void PrintTo(FsKind kind, std::ostream* os) {
  *os << fs_kind_name(kind);
}

class LoopImage {
 public:
  // Makes the image (XFS with reflink: 300 MiB, the least mkfs.xfs takes;
  // btrfs: 128 MiB; ext4: 32 MiB; all sparse) and mounts it. Nothing when this machine
  // cannot, with the reason in `why`: not root, no loop devices, no mkfs
  // for the kind, or a kernel that does not mount it. Images that a killed
  // test process left behind are unmounted and removed first.
  static std::unique_ptr<LoopImage> make(FsKind kind, std::string& why);

  // Unmounts the file system and removes the image, also after a failed
  // test.
  ~LoopImage();
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;

  // The mounted file system's top folder.
  const std::filesystem::path& root() const { return mount_point_; }

 private:
  explicit LoopImage(std::filesystem::path folder);
  std::filesystem::path folder_;       // holds the image and the mount point
  std::filesystem::path mount_point_;  // empty until mounted
};

// Bytes of the file at `path` in extents that the file system reports as
// shared with another file (FIEMAP, FIEMAP_EXTENT_SHARED), after syncing
// it. Throws with the cause when the file system cannot tell.
std::uint64_t shared_bytes(const std::filesystem::path& path);

}  // namespace orvin_test
