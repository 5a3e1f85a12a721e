#include "decoding/value_forms.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

namespace orvin_data {

namespace {

void append_two_digits(std::string& out, unsigned value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

void append_uint(std::string& out, std::uint64_t value) {
  std::array<char, 20> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

void append_padded_uint(std::string& out, std::uint64_t value) {
  if (value < 10) out.push_back('0');
  append_uint(out, value);
}

// std::to_chars without a precision gives the shortest round-trip digits, but
// in fixed notation libstdc++ prints the exact binary value of large floats
// (123456792 instead of 123456790). So take the shortest digits from the
// scientific form and lay them out here:
//   "1.2345679e+08" -> digits "12345679", k = 9   -> "123456790"
//   "2.55e+01"      -> digits "255",      k = 2   -> "25.5"
//   "1e-07"         -> digits "1",        k = -6  -> "0.0000001"
// where the value is 0.d1d2...dn * 10^k.
void append_float(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // The longest text is "-0." with 44 zeros and one digit (48 bytes).
  std::array<char, 64> text;
  char* at = text.data();
  if (std::signbit(value)) *at++ = '-';
  const float magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    constexpr std::string_view infinity = "inf";
    at = std::copy(infinity.begin(), infinity.end(), at);
    out.append(text.data(), at);
    return;
  }
  if (magnitude == 0.0F) {
    *at++ = '0';
    out.append(text.data(), at);
    return;
  }

  std::array<char, 32> scientific;
  const char* const end = std::to_chars(scientific.data(), scientific.data() + scientific.size(), magnitude,
                                        std::chars_format::scientific)
                              .ptr;
  // "d[.ddd]e[+-]xx": the digits, then the exponent.
  std::array<char, 16> digits;
  int n = 0;
  const char* p = scientific.data();
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[static_cast<std::size_t>(n++)] = *p;
  }
  while (n > 1 && digits[static_cast<std::size_t>(n - 1)] == '0') --n;
  ++p;  // 'e'
  const bool negative = *p == '-';
  ++p;  // the exponent's sign
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  const int k = (negative ? -exponent : exponent) + 1;

  const auto put = [&](const char* from, int count) {
    std::memcpy(at, from, static_cast<std::size_t>(count));
    at += count;
  };
  if (k <= 0) {
    *at++ = '0';
    *at++ = '.';
    std::memset(at, '0', static_cast<std::size_t>(-k));
    at += -k;
    put(digits.data(), n);
  } else if (k < n) {
    put(digits.data(), k);
    *at++ = '.';
    put(digits.data() + k, n - k);
  } else {
    put(digits.data(), n);
    std::memset(at, '0', static_cast<std::size_t>(k - n));
    at += k - n;
  }
  out.append(text.data(), at);
}

std::string float_text(float value) {
  std::string text;
  append_float(text, value);
  return text;
}

namespace {

struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::seconds> time;
};

CivilTime civil_time(std::uint64_t seconds) {
  using namespace std::chrono;
  const sys_seconds instant{std::chrono::seconds{static_cast<std::int64_t>(seconds)}};
  const sys_days day = floor<days>(instant);
  return {year_month_day{day}, hh_mm_ss<std::chrono::seconds>{instant - day}};
}

}  // namespace

std::string date_text(std::uint64_t seconds) {
  const auto [date, time] = civil_time(seconds);
  std::string text;
  text.reserve(10);
  append_two_digits(text, static_cast<unsigned>(date.day()));
  text.push_back('.');
  append_two_digits(text, static_cast<unsigned>(date.month()));
  text.push_back('.');
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  append_two_digits(text, year / 100);
  append_two_digits(text, year % 100);
  return text;
}

std::string time_text(std::uint64_t seconds) {
  const auto [date, time] = civil_time(seconds);
  std::string text;
  text.reserve(8);
  append_two_digits(text, static_cast<unsigned>(time.hours().count()));
  text.push_back(':');
  append_two_digits(text, static_cast<unsigned>(time.minutes().count()));
  text.push_back(':');
  append_two_digits(text, static_cast<unsigned>(time.seconds().count()));
  return text;
}

void append_date_time(std::string& out, std::uint64_t seconds) {
  constexpr std::uint64_t day_seconds = 86400;
  struct DayText {
    std::uint64_t day = ~std::uint64_t{0};
    std::string text;
  };
  thread_local DayText cached;
  const std::uint64_t day = seconds / day_seconds;
  if (day != cached.day) {
    cached.text = date_text(seconds);
    cached.day = day;
  }
  // "dd.mm.yyyy HH:MM:SS": the date, then the time of day written here.
  std::array<char, 19> text;
  std::memcpy(text.data(), cached.text.data(), 10);
  const auto of_day = static_cast<unsigned>(seconds % day_seconds);
  const auto put_two = [&](std::size_t at, unsigned value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  text[10] = ' ';
  put_two(11, of_day / 3600);
  text[13] = ':';
  put_two(14, of_day / 60 % 60);
  text[16] = ':';
  put_two(17, of_day % 60);
  out.append(text.data(), text.size());
}

std::string_view int_parse_error_text(IntParseError error) {
  switch (error) {
    case IntParseError::empty:
      return "cannot parse integer from empty string";
    case IntParseError::invalid_digit:
      return "invalid digit found in string";
    case IntParseError::too_large:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

}  // namespace orvin_data
