#pragma once

// Temporary files of the crash-safe rewrite: how they are named and made, the
// clean-up of those that a killed run left behind, and their removal when the
// process is ended by a signal while writing one.
//
// A CSV file "dir/name.csv" is rewritten through "dir/.name.csv.XXXXXX.tmp",
// six letters or digits in place of the X: the leading dot and the ".tmp"
// suffix keep the name out of every data file pattern and mark it as this
// program's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sys/fd.hpp"

namespace orvin_store {

// The mkostemps(3) template of the temporary file for `target`, the path of
// the file to be replaced: "a/b.csv" -> "a/.b.csv.XXXXXX.tmp". The suffix
// after the X is temp_suffix.
std::string temp_template(std::string_view target);
inline constexpr std::string_view temp_suffix = ".tmp";

// True when `name` is a temporary file name that the rewrite makes for one
// of the files `csv_names`: "." name "." six letters or digits ".tmp".
bool is_temp_name(std::string_view name, std::span<const std::string_view> csv_names);

// Removes from the folder `folder_fd` every entry with a temporary file name
// of `csv_names`, left by a run that was killed while writing. Failures are
// passed over.
void remove_stale_temps(int folder_fd, std::span<const std::string_view> csv_names);

// remove_stale_temps beside the real file of each of `csv_paths`: the folder
// a path's links lead to, with the name of the file there, or the path's own
// folder and name. Failures are passed over.
void remove_stale_temps_beside(std::span<const std::string_view> csv_paths);

// The temporary files a process may have at once (one a row, the rows
// written side by side).
inline constexpr std::size_t max_temps_at_once = 8;

struct ActiveTemp;

// The bytes this process may still write on the file system where the
// temporaries of the CSV file `csv_path` are made (beside the real file its
// links lead to, by the rule of sys/safe_path.hpp); nothing when that
// cannot be told.
std::optional<std::uint64_t> free_bytes_beside(std::string_view csv_path);

// A new temporary file for the file named `target_name` in the folder
// `folder_fd`, created there (mode 0600, write only) under a free name of
// the form above. From its creation until the object goes (or keep() is
// called) it is one of the files that SIGTERM, SIGINT, SIGHUP and SIGQUIT
// remove before the process ends as the signal would (see
// install_signal_cleanup), and that remove_temps_being_written() removes.
// At most max_temps_at_once at a time per process, on any threads.
class TempFile {
 public:
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Fails with the errno of openat(2) (EEXIST only after many tries), or
  // EMFILE when max_temps_at_once are in use.
  static std::expected<TempFile, orvin_sys::IoError> create(int folder_fd, std::string_view target_name);

  int fd() const { return fd_.get(); }
  orvin_sys::Fd& descriptor() { return fd_; }
  const std::string& name() const { return name_; }
  // Removes the file (when it is still this object's).
  void remove();
  // The file has been renamed into place: nothing to remove any more.
  void keep();

 private:
  TempFile(int folder_fd, std::string name, orvin_sys::Fd fd, ActiveTemp* slot);
  int folder_fd_;
  std::string name_;
  orvin_sys::Fd fd_;
  ActiveTemp* slot_;
  bool owned_ = true;
};

// Makes SIGTERM, SIGINT, SIGHUP and SIGQUIT remove the temporary file being
// written (if any) and then end the process with the signal's default
// action. A signal that the process ignores stays ignored (a run under
// nohup goes on). Safe to call more than once.
void install_signal_cleanup();

// Removes every temporary file being written, now: for a process that is
// about to end without unwinding (a failed print to standard output), as
// an ending signal would. Async-signal-safe. The TempFile objects are left
// owning nothing on disk.
void remove_temps_being_written();

}  // namespace orvin_store
