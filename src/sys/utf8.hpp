#pragma once

// UTF-8: checking, repair, and code points in and out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvin_sys {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The first code point of `text` and its length in bytes, or nothing when
// `text` does not start with a well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, std::size_t>> first_code_point(std::string_view text);

// The code points of `text`, which must be valid UTF-8.
std::u32string code_points(std::string_view text);

// Number of code points in `text`, which must be valid UTF-8.
std::size_t code_point_count(std::string_view text);

// Appends the UTF-8 form of the code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace orvin_sys
