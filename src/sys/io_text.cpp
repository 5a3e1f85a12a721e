#include "sys/io_text.hpp"

#include <string.h>  // XSI strerror_r

#include <array>
#include <cstring>

#include "sys/utf8.hpp"

namespace orvin_sys {

namespace {

// strerror_r comes in two shapes: the XSI one returns 0 and fills the buffer,
// the GNU one (chosen by _GNU_SOURCE, which g++ defines) returns a pointer to
// the text, which may or may not be the buffer. Both end up as the text in
// the 128-byte buffer, cut as the XSI form cuts it.
[[maybe_unused]] const char* error_description(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_description(const char* result, const char*) {
  return result != nullptr ? result : "Unknown error";
}

}  // namespace

std::string io_error_text(int errnum) {
  std::array<char, 128> buffer{};
  const char* description =
      error_description(::strerror_r(errnum, buffer.data(), buffer.size()), buffer.data());
  const std::size_t length = ::strnlen(description, buffer.size() - 1);
  std::string text = to_valid_utf8(std::string_view(description, length));
  text += " (os error ";
  text += std::to_string(errnum);
  text += ')';
  return text;
}

}  // namespace orvin_sys
