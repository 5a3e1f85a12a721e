#pragma once

// The one process runner of the tests: runs the built program, either to its
// end with its output captured (run) or as a child that the test may kill or
// measure (start_child, wait_child). Every process started here begins with
// the default signal actions and a file size limit of max_test_file_bytes
// (see scratch.hpp), so that a program that writes without end is stopped.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/scratch.hpp"

namespace orvin_test {

// Path of the built orvin_csv binary.
std::string binary_path();

// A path of the built binary that every user can execute: the binary itself
// when each folder above it lets others through, else a copy in a scratch
// folder under /tmp made once per test process (a clone under /root, mode
// 0700, is out of reach of the user a test drops to). Throws with the cause
// when no such copy can be made.
std::string binary_path_for_any_user();

// For a forked child that cannot go on: writes "test runner: {what} failed,
// errno {errnum}" to standard error with async-signal-safe calls only, then
// _exit(status).
[[noreturn]] void exit_child(int status, const char* what, int errnum);

enum class StdoutMode {
  capture,      // a pipe read to the end
  closed,       // descriptor 1 closed when the program starts
  full,         // /dev/full
  broken_pipe,  // a pipe whose reading end is already closed
};

// A stream end pair made by the caller: the child writes to `write_end`, the
// test reads `read_end` (-1 when there is nothing to read, as for /dev/full).
// run() closes both.
struct StreamEnds {
  int read_end = -1;
  int write_end = -1;
};

// A pseudo-terminal of 24 rows and `columns` columns in raw mode (what the
// program writes arrives as written, no "\n" made "\r\n"), both ends
// close-on-exec: the program's standard stream is `write_end`, the test
// reads `read_end`. Throws with the cause when none can be opened.
StreamEnds open_terminal(unsigned short columns);

struct RunOptions {
  std::vector<std::string> args;        // arguments after argv[0]
  std::string argv0 = binary_path();    // what the program sees as argv[0]
  std::string program = binary_path();  // what is executed
  std::filesystem::path cwd;            // empty: the test's own
  std::vector<std::string> env;         // the whole environment, "NAME=value"
  StdoutMode stdout_mode = StdoutMode::capture;
  bool as_nobody = false;                 // with root_powers(), run as user and group 65534
  std::optional<StreamEnds> stdout_ends;  // overrides stdout_mode
  std::optional<StreamEnds> stderr_ends;  // instead of a pipe
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number

  friend bool operator==(const RunResult&, const RunResult&) = default;
};

// Readable failure messages in GoogleTest.
void PrintTo(const RunResult& result, std::ostream* os);

RunResult run(const RunOptions& options);

// Shorthand: run the program with these arguments in `cwd`, empty environment.
RunResult run(std::vector<std::string> args, const std::filesystem::path& cwd = {});

// strace, which the tests use to delay, fail or kill the program at a chosen
// system call: its path, or empty when it is not installed.
std::string strace_path();

// Options that run the program with `args` in `cwd` under strace, following
// its threads, with `strace_args` (such as "-e", "inject=fsync:error=EIO:when=2")
// and strace's own trace sent to /dev/null. strace ends as the program did:
// its exit status, or the signal that ended it.
RunOptions traced(std::vector<std::string> strace_args, std::vector<std::string> args,
                  const std::filesystem::path& cwd);

// `options` run on the CPUs `cpus` alone (taskset's list, such as "0"):
// the program, or strace and the program it starts.
RunOptions on_cpus(RunOptions options, std::string_view cpus);

// A child process running the built program.
struct ChildOptions {
  ChildOptions(std::vector<std::string> arguments, std::filesystem::path working_dir,
               std::filesystem::path out_file = {}, std::filesystem::path err_file = {},
               std::optional<uid_t> as_user = {})
      : args(std::move(arguments)),
        cwd(std::move(working_dir)),
        out(std::move(out_file)),
        err(std::move(err_file)),
        user(as_user) {}

  std::vector<std::string> args;  // after argv[0]
  std::filesystem::path cwd;      // empty: the test's own
  std::filesystem::path out;      // file for standard output; empty: /dev/null
  std::filesystem::path err;      // file for standard error; empty: /dev/null
  std::optional<uid_t> user;      // run as this user and its group (the test must be root)
  int out_fd = -1;                // when set, standard output is this descriptor instead of `out`
  bool err_closed = false;        // descriptor 2 closed when the program starts, instead of `err`
};

struct ChildExit {
  int status = -1;       // exit status, or 128 + signal number
  long max_rss_kib = 0;  // peak resident size of the child
};

// Status of a child that could not take on the requested user.
inline constexpr int cannot_switch_user_status = 125;

pid_t start_child(const ChildOptions& options);
ChildExit wait_child(pid_t pid);

// Starts, waits, and returns the exit; stdout/stderr go where `options` say.
ChildExit run_child(const ChildOptions& options);

// The user tests switch to when root must not pass every permission check.
inline constexpr unsigned nobody_id = 65534;

// Whether the tests may use root's powers: give files to other owners, mount
// file systems, run the program as nobody_id. False when not root, and when
// the environment sets ORVIN_TEST_NO_ROOT to a non-empty value, as package
// builds do: a build run as root then does none of these, and the tests
// that need them skip.
bool root_powers();

// Why root_powers() is false, for a skip message: "not root" or
// "ORVIN_TEST_NO_ROOT is set".
std::string no_root_powers_reason();

// Whether a refused access can be shown: not root, or root that may run the
// program (or act) as nobody_id. False only for root under
// ORVIN_TEST_NO_ROOT; such a test skips with `permissions_do_not_apply`.
bool permissions_apply();
inline constexpr std::string_view permissions_do_not_apply =
    "root passes every permission check, and ORVIN_TEST_NO_ROOT forbids switching to another user";

// Gives `tree` and everything in it to nobody_id, so that a program run with
// `as_nobody` can reach it. Does nothing without root_powers().
void give_to_nobody(const std::filesystem::path& tree);

// Root passes every permission check. For its scope, this object makes the
// calling thread's file-system identity nobody_id, which also takes the
// file-system capabilities away, after giving it `tree`. Does nothing
// without root_powers().
class WithoutRootAccess {
 public:
  explicit WithoutRootAccess(const std::filesystem::path& tree);
  ~WithoutRootAccess();
  WithoutRootAccess(const WithoutRootAccess&) = delete;
  WithoutRootAccess& operator=(const WithoutRootAccess&) = delete;

 private:
  bool active_ = false;
};

// Writes `bytes` to `path`, creating the folders above it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Bytes from a readable table: "01 00 ff 7f" -> "\x01\x00\xff\x7f".
std::string bytes(std::string_view hex);

// `prefix` and `number` as one name: numbered("d", 7) -> "d7". Built by
// appending: g++ 12 at -O3 warns (-Wrestrict, wrongly) on a short literal
// put before a temporary string with +.
std::string numbered(std::string_view prefix, std::size_t number);

}  // namespace orvin_test
