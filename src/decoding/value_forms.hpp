#pragma once

// Text forms of decoded integers and times, and the reading of unsigned
// integers with its failure causes (the float form is in float_text.hpp).
// Every form is independent of the locale and of the TZ variable: ASCII
// digits, no group separators, all times in UTC.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace orvin_data {

// Appends the integer form: decimal digits, no sign, no padding.
void append_uint(std::string& out, std::uint64_t value);

// Appends the padded integer form: the integer form with one "0" in front
// when it has a single digit (7 -> "07", 123 -> "123").
void append_padded_uint(std::string& out, std::uint64_t value);

// The most bytes each form can take: the 20 digits of the largest 64-bit
// value, "dd.mm.yyyy HH:MM:SS".
inline constexpr std::size_t max_uint_text = 20;
inline constexpr std::size_t date_time_length = 19;

// The same forms written at `at`, which has room for the form's most bytes;
// each returns the end of what it wrote. For building a line in one piece.
char* write_uint(char* at, std::uint64_t value);
char* write_padded_uint(char* at, std::uint64_t value);
// The form of append_date_time. Each thread keeps the date text of the last
// day it wrote (a tree's files fall on few days), so that the date is worked
// out once a day and thread; the threads share nothing.
char* write_date_time(char* at, std::uint64_t seconds);

// Date form "%d.%m.%Y" and time form "%H:%M:%S" of whole seconds since
// 1970-01-01 00:00:00 UTC, e.g. 1700000000 -> "14.11.2023" and "22:13:20".
// Valid for every value up to 9999999999 (20.11.2286 17:46:39).
std::string date_text(std::uint64_t seconds);
std::string time_text(std::uint64_t seconds);

// Appends the date form, a space and the time form of `seconds`
// ("14.11.2023 22:13:20"), for the same range; always date_time_length
// bytes (written by write_date_time, with its day kept per thread).
void append_date_time(std::string& out, std::uint64_t seconds);

enum class IntParseError { empty, invalid_digit, too_large };

// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
std::string_view int_parse_error_text(IntParseError error);

// Unsigned decimal reading: one optional leading "+", then one or more ASCII
// digits and nothing else. "+123" reads as 123; "", "+", "-1", " 1", "1a"
// fail. Returns the value or the kind of failure.
template <std::unsigned_integral T>
std::expected<T, IntParseError> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError::empty);
  if (text == "+" || text == "-") return std::unexpected(IntParseError::invalid_digit);
  if (text.front() == '+') text.remove_prefix(1);
  T value = 0;
  // Up to digits10 digits always fit: no test for overflow is needed.
  if (text.size() <= static_cast<std::size_t>(std::numeric_limits<T>::digits10)) {
    for (const char c : text) {
      if (c < '0' || c > '9') return std::unexpected(IntParseError::invalid_digit);
      value = static_cast<T>(value * 10 + static_cast<T>(c - '0'));
    }
    return value;
  }
  constexpr T max = std::numeric_limits<T>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntParseError::invalid_digit);
    const auto digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::unexpected(IntParseError::too_large);
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace orvin_data
