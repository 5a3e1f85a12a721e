#include "driver/driver.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <new>

#include "conversion/conversion.hpp"
#include "decoding/decoding.hpp"
#include "driver/console_reporter.hpp"
#include "driver/output.hpp"
#include "driver/progress.hpp"
#include "sys/io_text.hpp"
#include "sys/limits.hpp"
#include "sys/parallel.hpp"

namespace orvin_driver {

void prepare_process() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free descriptor, which is `fd` itself since
    // the ones below it are open by now.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file size limit (ulimit -f) a write then fails with EFBIG, which
  // the store reports and cleans up after, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // The decoding threads hand their buffers to the thread that stores the
  // lines: with an arena of its own each, every thread keeps what it once
  // allocated (about 5 MiB more on 15 CPUs), at no gain in speed.
  ::mallopt(M_ARENA_MAX, 2);
  // Each time the allocator grows a heap by a few pages it takes the lock
  // of the process's memory map for writing, and every other thread's page
  // faults wait for it: on 15 CPUs the walk's threads spent a third of
  // their waits there. Grown 16 MiB at a time, heaps take the lock far less
  // often; the pages are only address space until they are used. Under a
  // limit on address space or data, where such steps could fail what a
  // smaller one would not, the allocator keeps its own steps.
  const auto unlimited = [](int resource) {
    rlimit limit{};
    return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  };
  if (unlimited(RLIMIT_AS) && unlimited(RLIMIT_DATA)) ::mallopt(M_TOP_PAD, 16 << 20);
  // The threads' descriptors fit in the table from the start: grown once
  // they run, it would hold every opening thread for a grace period.
  orvin_sys::reserve_descriptor_table(orvin_sys::most_descriptors_held(orvin_sys::processors_available()));
}

namespace {

// Directory mode with its reports on standard output and, when standard
// error is a terminal, the progress line there.
std::expected<void, std::string> run_directory_mode(std::string_view directory, bool show) {
  ConsoleReporter console;
  if (!is_terminal(STDERR_FILENO)) return orvin_data::parse_data_dir(directory, show, console);
  TerminalProgress progress(console, STDERR_FILENO);
  return orvin_data::parse_data_dir(directory, show, progress);
}

}  // namespace

int run(const Cli& cli) try {
  if (cli.filename) {
    const auto line = orvin_data::read_data(*cli.filename);
    orvin_output::print_line(line ? *line : line.error());
    return line ? exit_success : exit_failure;
  }
  if (cli.directory) {
    const auto result = run_directory_mode(*cli.directory, cli.show);
    if (result) return exit_success;
    orvin_output::print_line(result.error());
    return exit_failure;
  }
  orvin_output::print_line("Unexpected command. Type --help for more iformation");
  return exit_success;
} catch (const std::bad_alloc&) {
  // The last resort: each stage reports its own allocation failures, so
  // only one that no stage caught ends up here.
  orvin_output::print_line(orvin_sys::io_error_text(ENOMEM));
  return exit_failure;
}

}  // namespace orvin_driver
