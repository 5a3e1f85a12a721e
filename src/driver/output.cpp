/*
 * Sends text to standard output through write_parts, which reports a failed write as false; both
 * print functions turn that into immediate process exit, so their callers have no error to handle.
 */
#include "driver/output.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "sys/failure.hpp"

namespace orvin_output {

bool write_parts(int out_fd, int err_fd, std::span<const std::string_view> parts,
                 orvin_sys::WritevCall call) {
  const auto written = orvin_sys::write_all(out_fd, parts, call);
  if (written) return true;
  const std::string message =
      orvin_sys::concat({"failed printing to stdout: ", written.error().text(), "\n"});
  // Best effort: there is nothing left to report a failure of this write to.
  [[maybe_unused]] const auto ignored = orvin_sys::write_all(err_fd, message);
  return false;
}

void print_line(std::string_view line) {
  // The newline travels as a second part, which spares copying the line to append it.
  const std::array<std::string_view, 2> parts{line, "\n"};
  // _Exit runs no atexit handlers or static destructors.
  if (!write_parts(STDOUT_FILENO, STDERR_FILENO, parts)) std::_Exit(write_failure_status);
}

void print_lines(std::string_view lines) {
  if (!write_parts(STDOUT_FILENO, STDERR_FILENO, std::span<const std::string_view>(&lines, 1)))
    std::_Exit(write_failure_status);
}

}  // namespace orvin_output
