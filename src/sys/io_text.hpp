#pragma once

// The I/O failure text: how a failed system call reads in every failure text
// of the program.

#include <string>
#include <string_view>

namespace orvin_sys {

// Fixed I/O failure texts for failures that carry no errno.
inline constexpr std::string_view invalid_utf8_text = "stream did not contain valid UTF-8";
inline constexpr std::string_view write_zero_text = "failed to write whole buffer";
inline constexpr std::string_view unexpected_eof_text = "failed to fill whole buffer";

// I/O failure text of an errno value: "{description} (os error {errnum})",
// the description from strerror_r (XSI form, 128-byte buffer) with bytes
// that are not valid UTF-8 replaced by U+FFFD. E.g. ENOENT ->
// "No such file or directory (os error 2)".
std::string io_error_text(int errnum);

// A failed I/O operation: an errno value, or (errnum 0) one of the fixed
// texts above.
struct IoError {
  int errnum = 0;
  std::string_view fixed;

  std::string text() const { return errnum != 0 ? io_error_text(errnum) : std::string(fixed); }
};

}  // namespace orvin_sys
