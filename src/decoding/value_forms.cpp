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

char* put_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
  return at + 2;
}

// Appends what `write` puts at the end of `out`, in at most `most` bytes,
// without a text of its own in between.
template <typename Write>
void append_written(std::string& out, std::size_t most, Write&& write) {
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + most, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write(data + size) - data);
  });
}

}  // namespace

char* write_uint(char* at, std::uint64_t value) {
  return std::to_chars(at, at + max_uint_text, value).ptr;
}

char* write_padded_uint(char* at, std::uint64_t value) {
  if (value < 10) *at++ = '0';
  return write_uint(at, value);
}

void append_uint(std::string& out, std::uint64_t value) {
  append_written(out, max_uint_text, [&](char* at) { return write_uint(at, value); });
}

void append_padded_uint(std::string& out, std::uint64_t value) {
  append_written(out, max_uint_text + 1, [&](char* at) { return write_padded_uint(at, value); });
}

// std::to_chars without a precision gives the shortest round-trip digits, but
// in fixed notation libstdc++ prints the exact binary value of large floats
// (123456792 instead of 123456790). So take the shortest digits from the
// scientific form and lay them out here:
//   "1.2345679e+08" -> digits "12345679", k = 9   -> "123456790"
//   "2.55e+01"      -> digits "255",      k = 2   -> "25.5"
//   "1e-07"         -> digits "1",        k = -6  -> "0.0000001"
// where the value is 0.d1d2...dn * 10^k.
char* write_float(char* at, float value) {
  if (std::isnan(value)) {
    constexpr std::string_view nan = "NaN";
    return std::copy(nan.begin(), nan.end(), at);
  }
  if (std::signbit(value)) *at++ = '-';
  const float magnitude = std::fabs(value);
  if (std::isinf(magnitude)) {
    constexpr std::string_view infinity = "inf";
    return std::copy(infinity.begin(), infinity.end(), at);
  }
  if (magnitude == 0.0F) {
    *at++ = '0';
    return at;
  }

  // "d.ddde+xx" or "de-xx": a float's exponent always has two digits
  // (e-45 to e+38).
  std::array<char, 32> scientific;
  char* const end = std::to_chars(scientific.data(), scientific.data() + scientific.size(), magnitude,
                                  std::chars_format::scientific)
                        .ptr;
  const char* const e = end - 4;
  const int exponent = (e[2] - '0') * 10 + (e[3] - '0');
  const int k = (e[1] == '-' ? -exponent : exponent) + 1;
  // The digits in one run: the first moves onto the '.' after it.
  const char* digits = scientific.data();
  if (scientific[1] == '.') {
    scientific[1] = scientific[0];
    ++digits;
  }
  int n = static_cast<int>(e - digits);
  while (n > 1 && digits[n - 1] == '0') --n;

  const auto put = [&](const char* from, int count) {
    std::memcpy(at, from, static_cast<std::size_t>(count));
    at += count;
  };
  if (k <= 0) {
    *at++ = '0';
    *at++ = '.';
    std::memset(at, '0', static_cast<std::size_t>(-k));
    at += -k;
    put(digits, n);
  } else if (k < n) {
    put(digits, k);
    *at++ = '.';
    put(digits + k, n - k);
  } else {
    put(digits, n);
    std::memset(at, '0', static_cast<std::size_t>(k - n));
    at += k - n;
  }
  return at;
}

void append_float(std::string& out, float value) {
  append_written(out, max_float_text, [&](char* at) { return write_float(at, value); });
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

char* write_date_time(char* at, std::uint64_t seconds) {
  constexpr std::uint64_t day_seconds = 86400;
  // Trivial, so that a thread's first use needs no construction.
  struct DayText {
    std::uint64_t day;
    std::array<char, 10> text;
  };
  thread_local DayText cached{~std::uint64_t{0}, {}};
  const std::uint64_t day = seconds / day_seconds;
  if (day != cached.day) {
    const std::string date = date_text(seconds);
    std::memcpy(cached.text.data(), date.data(), cached.text.size());
    cached.day = day;
  }
  // "dd.mm.yyyy HH:MM:SS": the date, then the time of day written here.
  std::memcpy(at, cached.text.data(), cached.text.size());
  const auto of_day = static_cast<unsigned>(seconds % day_seconds);
  at[10] = ' ';
  put_two_digits(at + 11, of_day / 3600);
  at[13] = ':';
  put_two_digits(at + 14, of_day / 60 % 60);
  at[16] = ':';
  put_two_digits(at + 17, of_day % 60);
  return at + date_time_length;
}

void append_date_time(std::string& out, std::uint64_t seconds) {
  append_written(out, date_time_length, [&](char* at) { return write_date_time(at, seconds); });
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
