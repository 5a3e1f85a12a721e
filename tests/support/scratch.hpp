#pragma once

// The one scratch-folder class of the tests, and the bounds that keep a
// faulty program or test from filling the machine's memory: /dev/shm is RAM.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvin_test {

// /dev/shm when it is a usable folder (a RAM file system: no disk traffic
// for the big stores), else the system's temporary folder.
std::filesystem::path fast_temp_base();

// The largest file a test or a program it starts may write (RLIMIT_FSIZE):
// far above the biggest store a test builds (some 25 MB) and the 300 MiB
// XFS image that mkfs.xfs fills to its end, far below what would take the
// machine down. Every test process runs under it, with
// SIGXFSZ ignored so that a write past it fails with EFBIG; only truncate(),
// which makes sparse files that take no memory, passes it.
inline constexpr std::uintmax_t max_test_file_bytes = std::uintmax_t{512} << 20;

// The most a scratch folder may hold when it is removed, in allocated bytes;
// more fails the test that made it.
inline constexpr std::uintmax_t max_scratch_bytes = std::uintmax_t{1} << 30;

// "{pid}-{start}": this process's id and its start time in clock ticks
// since boot, as scratch names carry them so that a later run can tell
// whether their creator is still alive (a pid alone may have been reused).
std::string creator_tag();

// The start time of process `pid` in clock ticks since boot; nothing when
// there is no such process.
std::optional<unsigned long long> process_start_ticks(pid_t pid);

// Removes from `base` the scratch folders of this suite ("orvin_test.{tag}."
// and "orvin_test_bin.{tag}." names, see creator_tag) whose creator has
// ended and started no later than this process: what runs killed by a
// timeout left behind. Folders of live processes, of other users, and names
// of no such form are left alone. Called once per test process, for both
// bases, when the first ScratchDir is made.
void remove_stale_scratch(const std::filesystem::path& base);

// A fresh directory under `base` (the system's temporary folder unless
// given), named "orvin_test.{creator_tag}.XXXXXX", removed with all its
// contents (folders without permissions included) when the object goes. A
// folder that held more than max_scratch_bytes then fails the test.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A fresh folder under `base` named "{prefix}{creator_tag}.XXXXXX"; throws
// with the cause when none can be made.
std::filesystem::path make_tagged_folder(const std::filesystem::path& base, std::string_view prefix);

}  // namespace orvin_test
