#include "driver/output.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "store/temporaries.hpp"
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

namespace {

// A failed print ends the process at once, as the failed write of a stream
// does: nothing is unwound, so the temporary files of rows written side by
// side are removed here, as an ending signal removes them.
[[noreturn]] void end_at_failed_print() {
  orvin_store::remove_temps_being_written();
  std::_Exit(write_failure_status);
}

}  // namespace

void print_line(std::string_view line) {
  const std::array<std::string_view, 2> parts{line, "\n"};
  if (!write_parts(STDOUT_FILENO, STDERR_FILENO, parts)) end_at_failed_print();
}

void print_lines(std::string_view lines) {
  if (!write_parts(STDOUT_FILENO, STDERR_FILENO, std::span<const std::string_view>(&lines, 1)))
    end_at_failed_print();
}

}  // namespace orvin_output
