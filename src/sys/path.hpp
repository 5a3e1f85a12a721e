#pragma once

// Path texts, taken apart without touching the file system.

#include <string_view>

namespace orvin_sys {

// What follows the last '/' of `path`; the whole text when it has none.
//   "a/b/c" -> "c", "c" -> "c", "a/" -> ""
constexpr std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder that holds `path`, as a text that names it: "." when `path`
// has no '/', "/" for an entry of the root.
//   "a/b/c" -> "a/b", "c" -> ".", "/c" -> "/"
constexpr std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace orvin_sys
