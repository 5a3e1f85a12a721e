#pragma once

// Failure texts built from pieces: each failure text of the program is one
// call, `fail({"Error opening data file ", path, ": ", io})`, instead of a
// string glued with += at every place that fails.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvin_sys {

// The pieces one after the other.
inline std::string concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

// concat() as the failure of an operation.
inline std::unexpected<std::string> fail(std::initializer_list<std::string_view> pieces) {
  return std::unexpected(concat(pieces));
}

}  // namespace orvin_sys
