/*
 * Gathers the non-empty texts into a writev loop on standard output that returns only once every
 * byte is written; an error other than EINTR ends the process through fail_stdout.
 */
#include "output.hpp"

#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "value_forms.hpp"

namespace orvin_output {

namespace {

[[noreturn]] void fail_stdout(int errnum) {
  std::string message = "failed printing to stdout: ";
  // Zero marks a writev that wrote nothing, for which errno gives no reason.
  message += errnum == 0 ? std::string(orvin_data::write_zero_text) : orvin_data::io_error_text(errnum);
  message += '\n';
  // Best effort: there is nothing left to report a failure of this write to.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
  std::_Exit(write_failure_status);
}

void write_all(std::string_view first, std::string_view second) {
  iovec parts[2];
  int count = 0;
  for (const std::string_view part : {first, second}) {
    // Empty parts are dropped, so empty text makes no system call at all.
    if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = parts;
  while (count > 0) {
    const ssize_t written = ::writev(STDOUT_FILENO, next, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_stdout(errno);
    }
    if (written == 0) fail_stdout(0);
    auto left = static_cast<std::size_t>(written);
    // With parts of 5 and 1 bytes, a write of 3 completes neither, so the first resumes at offset
    // 3 with 2 bytes left.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

}  // namespace

void print_line(std::string_view line) {
  write_all(line, "\n");
}

void print_lines(std::string_view lines) {
  write_all(lines, {});
}

}  // namespace orvin_output
