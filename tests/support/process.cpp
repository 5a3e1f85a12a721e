/*
 * Starts programs as child processes for the tests and reports what they wrote and how they ended.
 * Both routes go through spawn() and wait_child(): run() sets up the stream ends, spawns, closes
 * its own writing ends, drains the reading ends and then waits, while start_child() points the
 * output at files or a descriptor and returns the pid, which the caller must later pass to
 * wait_child(). root_powers() decides whether files may change owner and whether run() may switch
 * user. The remaining functions build command lines for strace and taskset, and read, write or
 * spell out test data.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvin_test {

std::string binary_path() {
  return ORVIN_CSV_BINARY;
}

StreamEnds open_terminal(unsigned short columns) {
  StreamEnds ends;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::openpty(&ends.read_end, &ends.write_end, nullptr, nullptr, &size) != 0)
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  // The current mode is read first because cfmakeraw only alters flags in an existing one.
  // Close-on-exec does not keep the terminal from the child: spawn() puts it on a standard
  // descriptor with dup2, whose copy lacks the flag.
  termios mode{};
  ::tcgetattr(ends.write_end, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(ends.write_end, TCSANOW, &mode);
  ::fcntl(ends.read_end, F_SETFD, FD_CLOEXEC);
  ::fcntl(ends.write_end, F_SETFD, FD_CLOEXEC);
  return ends;
}

namespace {

// True when others may search every folder above `file` and execute it.
bool others_can_execute(const std::filesystem::path& file) {
  struct stat status;
  if (::stat(file.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  // The path is made absolute because the parents of a relative one end in an empty path and never
  // reach the root. For /a/b/x the folders tested are /a/b, /a and /, the last one too, as the
  // root test comes after the permission test.
  for (std::filesystem::path folder = std::filesystem::absolute(file).parent_path();;
       folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

// The steps share one error code, and each runs only if those before it succeeded, so the
// exception carries the first cause. The folder comes from mkdtemp with mode 0700 and has to be
// opened to others before the copy can be reached.
std::string copy_for_any_user() {
  const std::string folder = make_tagged_folder(std::filesystem::temp_directory_path(), "orvin_test_bin.");
  const std::filesystem::path copy = std::filesystem::path(folder) / "orvin_csv";
  std::error_code error;
  std::filesystem::copy_file(binary_path(), copy, error);
  if (!error) {
    std::filesystem::permissions(folder,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 error);
  }
  // 0777 without the two write bits gives 0755: everyone may run the copy, only its owner may
  // change it.
  if (!error)
    std::filesystem::permissions(copy,
                                 std::filesystem::perms::all & ~std::filesystem::perms::group_write &
                                     ~std::filesystem::perms::others_write,
                                 error);
  // Checked again from the top, since a folder above the temporary one may still shut other users
  // out.
  if (error || !others_can_execute(copy))
    throw std::runtime_error("cannot make a copy of " + binary_path() + " that every user can run in " +
                             folder + (error ? ": " + error.message() : ""));
  // Removed when the test process ends.
  static const std::string kept = folder;
  // atexit takes a plain function, so the handler captures nothing and reads the static `kept`.
  // That string is built before the handler is registered and is therefore destroyed only after
  // the handler has run. A child that leaves through exit_child() uses _exit and so does not
  // delete the folder.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(kept, ignored);
  });
  return copy.string();
}

}  // namespace

std::string binary_path_for_any_user() {
  // Decided at the first call and then reused, so at most one copy is made however many children
  // need it.
  static const std::string path = others_can_execute(binary_path()) ? binary_path() : copy_for_any_user();
  return path;
}

namespace {

// Reads both streams together until each has ended. Reading one to its end first could hang: the
// child would block on the other pipe once that is full and never close the first. Takes over both
// descriptors and closes them; -1 stands for a stream with nothing to read.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a closed writing end may be reported as POLLHUP alone,
      // and only the read that follows shows the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // The end, or EIO from a pseudo-terminal's master once its slave is closed.
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream stays in its slot and the
        // indexes still match `sinks`.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Everything a child needs; the child itself makes only async-signal-safe
// calls between fork and exec.
struct Spawn {
  // Handed to execve as it is, with no search through PATH.
  std::string program;
  // May differ from `program`: start_child() can run a copy yet show the usual path.
  std::string argv0;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::filesystem::path cwd;
  int out_fd;                 // -1: standard output closed
  int err_fd;                 // -1: standard error closed
  std::optional<uid_t> user;  // switch to this user and its group
};

// Returns the child's pid in the parent; the child never returns from here. All strings and
// pointer arrays are built before the fork, because in a process with several threads another one
// may hold the allocator's lock at that moment, and an allocation in the child would then wait
// forever.
pid_t spawn(const Spawn& spawn) {
  std::vector<std::string> argv_text{spawn.argv0};
  argv_text.insert(argv_text.end(), spawn.args.begin(), spawn.args.end());
  // These pointers lead into the strings of `argv_text`, which must not grow or change from here
  // on; the same holds for `envp` and `env_text`.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spawn.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = spawn.cwd.string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  // Close-on-exec: the program starts with the standard streams only.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(null_fd, STDIN_FILENO);
  // dup2 leaves the new descriptor without close-on-exec, so just this copy outlives execve while
  // the original closes by itself.
  if (spawn.out_fd >= 0) {
    ::dup2(spawn.out_fd, STDOUT_FILENO);
  } else {
    ::close(STDOUT_FILENO);
  }
  if (spawn.err_fd >= 0) {
    ::dup2(spawn.err_fd, STDERR_FILENO);
  } else {
    ::close(STDERR_FILENO);
  }
  // The program starts with the default actions, whatever the test was
  // started with: a shell gives a job run in the background SIGINT and
  // SIGQUIT ignored, and an ignored signal stays ignored across exec.
  // SIGXFSZ too, which the test process ignores for its own writes.
  for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGXFSZ}) ::signal(sig, SIG_DFL);
  // A program that writes without end stops at the suite's file size bound
  // (killed by SIGXFSZ, or failing with EFBIG where it ignores the signal),
  // also when the test has lifted the bound for its own writes.
  rlimit file_size{};
  if (::getrlimit(RLIMIT_FSIZE, &file_size) == 0 &&
      (file_size.rlim_cur == RLIM_INFINITY || file_size.rlim_cur > max_test_file_bytes)) {
    file_size.rlim_cur = static_cast<rlim_t>(max_test_file_bytes);
    // A soft limit above the hard one is refused, which would leave the old limit in force.
    if (file_size.rlim_max != RLIM_INFINITY && file_size.rlim_max < file_size.rlim_cur)
      file_size.rlim_cur = file_size.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &file_size);
  }
  if (spawn.user) {
    const auto group = static_cast<gid_t>(*spawn.user);
    // The order matters: once the user id has been given up, the process may no longer change its
    // groups. Dropping the supplementary groups keeps root's group memberships from granting
    // access.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 ||
        ::setresuid(*spawn.user, *spawn.user, *spawn.user) != 0)
      exit_child(cannot_switch_user_status, "switching user", errno);
  }
  // Done after the switch of user, so the folder is entered with that user's permissions. A
  // relative program path is looked up from this folder.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) exit_child(126, "chdir", errno);
  ::execve(spawn.program.c_str(), argv.data(), envp.data());
  // Reached only when execve fails, as a successful one does not return.
  exit_child(127, "execve", errno);
}

}  // namespace

void exit_child(int status, const char* what, int errnum) {
  // Only async-signal-safe calls in the child: the message names the step
  // and the errno value, so that a status of 125-127 explains itself.
  const char prefix[] = "test runner: ";
  char digits[16];
  std::size_t count = 0;
  // Fills the buffer from its end, lowest digit first: 13 puts '3' in digits[15] and '1' in
  // digits[14], and the text starts at digits + 14 with length 2. The test of `count` makes 0 come
  // out as "0".
  for (unsigned value = static_cast<unsigned>(errnum); count == 0 || value != 0; value /= 10)
    digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
  const iovec parts[] = {{const_cast<char*>(prefix), sizeof prefix - 1},
                         {const_cast<char*>(what), std::strlen(what)},
                         {const_cast<char*>(" failed, errno "), 15},
                         {digits + sizeof digits - count, count},
                         {const_cast<char*>("\n"), 1}};
  [[maybe_unused]] const ssize_t ignored = ::writev(STDERR_FILENO, parts, 5);
  ::_exit(status);
}

void PrintTo(const RunResult& result, std::ostream* os) {
  const auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      // Without the cast, bytes from 0x80 up could be negative. They pass through unchanged, which
      // keeps UTF-8 text readable, while a control byte such as 0x1b becomes \x1b.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (byte < 0x20 || byte == 0x7F) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  *os << "{out: " << quoted(result.out) << ", err: " << quoted(result.err) << ", status: " << result.status
      << "}";
}

RunResult run(const RunOptions& options) {
  StreamEnds out;
  StreamEnds err;
  const auto make_pipe = [](StreamEnds& ends) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ends = {fds[0], fds[1]};
  };
  if (options.stderr_ends) {
    err = *options.stderr_ends;
  } else {
    make_pipe(err);
  }
  if (options.stdout_ends) {
    out = *options.stdout_ends;
  } else if (options.stdout_mode == StdoutMode::capture || options.stdout_mode == StdoutMode::broken_pipe) {
    make_pipe(out);
    if (options.stdout_mode == StdoutMode::broken_pipe) {
      ::close(out.read_end);
      // Tells drain() that there is no output to collect. In the closed mode neither end is ever
      // opened, and spawn() then closes descriptor 1.
      out.read_end = -1;
    }
  } else if (options.stdout_mode == StdoutMode::full) {
    out.write_end = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  }

  // A user the test drops to may not reach the build tree.
  const bool as_nobody = options.as_nobody && root_powers();
  // Only the built binary is swapped for its reachable copy; another program, such as strace,
  // keeps its path.
  const std::string program =
      as_nobody && options.program == binary_path() ? binary_path_for_any_user() : options.program;
  const pid_t pid = spawn({program, options.argv0, options.args, options.env, options.cwd, out.write_end,
                           err.write_end, as_nobody ? std::optional<uid_t>(nobody_id) : std::nullopt});
  // As long as this process holds a writing end, the reading end never reports its end and drain()
  // would not return.
  if (out.write_end >= 0) ::close(out.write_end);
  ::close(err.write_end);

  RunResult result;
  // Draining comes before waiting, since a child stuck on a full pipe could not exit.
  drain(out.read_end, err.read_end, result.out, result.err);
  result.status = wait_child(pid).status;
  return result;
}

RunResult run(std::vector<std::string> args, const std::filesystem::path& cwd) {
  RunOptions options;
  options.args = std::move(args);
  options.cwd = cwd;
  return run(options);
}

std::string strace_path() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace", "/usr/local/bin/strace"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

RunOptions traced(std::vector<std::string> strace_args, std::vector<std::string> args,
                  const std::filesystem::path& cwd) {
  RunOptions options;
  options.program = strace_path();
  options.argv0 = "strace";
  options.args = {"-f", "-qq", "-o", "/dev/null"};
  options.args.insert(options.args.end(), strace_args.begin(), strace_args.end());
  // The result reads: strace, its fixed options, `strace_args`, the binary, `args`. The caller
  // should first see that strace_path() is not empty.
  options.args.push_back(binary_path());
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = cwd;
  // LeakSanitizer cannot run under ptrace and would turn every exit into 1.
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};
  return options;
}

RunOptions on_cpus(RunOptions options, std::string_view cpus) {
  // Uses `options.program` before the next line replaces it. With cpus "0" the command P a becomes
  // taskset -c 0 P a.
  options.args.insert(options.args.begin(), {"-c", std::string(cpus), options.program});
  options.program = "/usr/bin/taskset";
  options.argv0 = "taskset";
  return options;
}

pid_t start_child(const ChildOptions& options) {
  const std::string out = options.out.empty() ? "/dev/null" : options.out.string();
  const std::string err = options.err.empty() ? "/dev/null" : options.err.string();
  // The caller's descriptor is duplicated, so closing `out_fd` below is right in both cases and
  // the caller's own stays open.
  const int out_fd = options.out_fd >= 0
                         ? ::fcntl(options.out_fd, F_DUPFD_CLOEXEC, 0)
                         : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd =
      options.err_closed ? -1 : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || (err_fd < 0 && !options.err_closed))
    throw std::runtime_error("cannot open the child's output files");
  // A user the test drops to may not reach the build tree.
  const std::string program = options.user ? binary_path_for_any_user() : binary_path();
  const pid_t pid =
      spawn({program, binary_path(), options.args, {}, options.cwd, out_fd, err_fd, options.user});
  ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  return pid;
}

// Reaps the child, so a pid can be waited for once. A signal is added to 128: a child killed by
// SIGKILL (9) gives 137. wait4 is used because it also returns the resource usage, whose peak
// memory Linux counts in KiB.
ChildExit wait_child(pid_t pid) {
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  ChildExit result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.max_rss_kib = usage.ru_maxrss;
  return result;
}

ChildExit run_child(const ChildOptions& options) {
  return wait_child(start_child(options));
}

bool root_powers() {
  if (::geteuid() != 0) return false;
  const char* refused = std::getenv("ORVIN_TEST_NO_ROOT");
  return refused == nullptr || *refused == '\0';
}

std::string no_root_powers_reason() {
  return ::geteuid() != 0 ? "not root" : "ORVIN_TEST_NO_ROOT is set";
}

bool permissions_apply() {
  // An ordinary user is refused access by the kernel, and root with its powers can act as nobody;
  // root without them is the one case that yields false.
  return ::geteuid() != 0 || root_powers();
}

void give_to_nobody(const std::filesystem::path& tree) {
  if (!root_powers()) return;
  const auto give = [](const std::filesystem::path& path) {
    // lchown changes a symbolic link itself, not its target, which may lie outside the tree. The
    // iterator does not enter linked folders either.
    if (::lchown(path.c_str(), nobody_id, nobody_id) != 0)
      throw std::runtime_error("cannot give " + path.string() + " to nobody: " + std::strerror(errno));
  };
  give(tree);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) give(entry.path());
}

WithoutRootAccess::WithoutRootAccess(const std::filesystem::path& tree) {
  if (!root_powers()) return;
  // Must come before the switch, which takes away the capability to change owners.
  give_to_nobody(tree);
  ::setfsgid(nobody_id);
  ::setfsuid(nobody_id);
  // The destructor goes by this flag, so it restores the identity only where it was changed. It
  // must run on the same thread, as these ids belong to a single thread.
  active_ = true;
}

WithoutRootAccess::~WithoutRootAccess() {
  if (!active_) return;
  ::setfsuid(0);
  ::setfsgid(0);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // A bare file name has an empty parent, for which there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string numbered(std::string_view prefix, std::size_t number) {
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

// Characters that are not hex digits are skipped wherever they stand, even between the two digits
// of a byte. For "7f" the value goes 7, then 7 * 16 + 15 = 127. A last digit without a partner
// adds nothing.
std::string bytes(std::string_view hex) {
  std::string out;
  int nibbles = 0;
  unsigned value = 0;
  for (const char c : hex) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      continue;
    value = value * 16 + digit;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

}  // namespace orvin_test
