// The integer and the date and time forms, and the texts of integer reading's
// failures; the float form is in float_text.cpp.

#include "decoding/value_forms.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "decoding/decimal_digits.hpp"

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

}  // namespace

char* write_uint(char* at, std::uint64_t value) {
  // Written from the last digit, two at a time.
  char* const end = at + digit_count(value);
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, &digit_pairs[static_cast<std::size_t>(value % 100) * 2], 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(p - 2, &digit_pairs[static_cast<std::size_t>(value) * 2], 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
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
