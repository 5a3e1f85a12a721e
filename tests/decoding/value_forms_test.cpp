#include "decoding/value_forms.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "decoding/float_text.hpp"

namespace orvin_data {
namespace {

float from_bits(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

struct TimeCase {
  std::uint64_t seconds;
  std::string_view date;
  std::string_view time;
};

TEST(DateAndTimeText, TableOfForms) {
  const TimeCase cases[] = {
      {0, "01.01.1970", "00:00:00"},          {86399, "01.01.1970", "23:59:59"},
      {86400, "02.01.1970", "00:00:00"},      {951782400, "29.02.2000", "00:00:00"},
      {1234567890, "13.02.2009", "23:31:30"}, {1700000000, "14.11.2023", "22:13:20"},
      {4107542399, "28.02.2100", "23:59:59"}, {4107542400, "01.03.2100", "00:00:00"},  // 2100 has no leap day
      {9999999999, "20.11.2286", "17:46:39"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_text(c.seconds), c.date) << c.seconds;
    EXPECT_EQ(time_text(c.seconds), c.time) << c.seconds;
  }
  // Twice over, so that each case also meets the day kept from the one
  // before (the same day, or another).
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      std::string out = "x";
      append_date_time(out, c.seconds);
      EXPECT_EQ(out, std::string("x").append(c.date).append(" ").append(c.time)) << c.seconds;
    }
  }
}

TEST(DateAndTimeText, DayKeptAcrossCallsFollowsEveryDayChange) {
  // Seconds around midnights, in and out of order: the kept date text must
  // be that of each call's own day.
  std::string out;
  for (const std::uint64_t seconds :
       {86399ULL, 86400ULL, 86399ULL, 172799ULL, 172800ULL, 1700006399ULL, 1700006400ULL, 1699920000ULL}) {
    out.clear();
    append_date_time(out, seconds);
    EXPECT_EQ(out, date_text(seconds) + " " + time_text(seconds)) << seconds;
  }
}

TEST(DateAndTimeText, DayKeptAcrossLeapDaysAndCenturies) {
  // Consecutive seconds around the ends of the days where the calendar is
  // subtle: the kept day must change exactly at midnight.
  const struct {
    std::uint64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "01.01.1970 00:00:00"},          {86399, "01.01.1970 23:59:59"},
      {86400, "02.01.1970 00:00:00"},      {68169599, "28.02.1972 23:59:59"},
      {68169600, "29.02.1972 00:00:00"},   {68255999, "29.02.1972 23:59:59"},
      {68256000, "01.03.1972 00:00:00"},   {946684799, "31.12.1999 23:59:59"},
      {946684800, "01.01.2000 00:00:00"},  {951868799, "29.02.2000 23:59:59"},
      {951868800, "01.03.2000 00:00:00"},  {4107542399, "28.02.2100 23:59:59"},
      {4107542400, "01.03.2100 00:00:00"}, {4102444799, "31.12.2099 23:59:59"},
      {4102444800, "01.01.2100 00:00:00"}, {9999935999, "19.11.2286 23:59:59"},
      {9999936000, "20.11.2286 00:00:00"}, {9999999999, "20.11.2286 17:46:39"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      std::string out = "x";
      append_date_time(out, c.seconds);
      EXPECT_EQ(out, std::string("x").append(c.text)) << c.seconds;
    }
  }
  // The last and the first second of every day up to the largest seconds,
  // in that order, so that each call meets the day before or the same day.
  std::string out;
  for (std::uint64_t day = 1; day * 86400 <= 9999999999; ++day) {
    for (const std::uint64_t seconds : {day * 86400 - 1, day * 86400}) {
      out.clear();
      append_date_time(out, seconds);
      ASSERT_EQ(out, date_text(seconds) + " " + time_text(seconds)) << seconds;
    }
  }
}

TEST(ValueForms, WrittenInPlaceAsAppendedAndNoFurther) {
  // Each form written into a buffer gives the appended text, returns its
  // end, and leaves every byte after that end as it was.
  const auto check = [](std::string_view expected, std::size_t most, auto&& write) {
    std::array<char, 64> buffer;
    buffer.fill('#');
    const char* const end = write(buffer.data());
    ASSERT_LE(static_cast<std::size_t>(end - buffer.data()), most);
    EXPECT_EQ(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())), expected);
    const char* const last = buffer.data() + buffer.size();
    EXPECT_TRUE(std::all_of(end, last, [](char c) { return c == '#'; }));
  };
  for (const std::uint32_t bits : {0x3F800000U, 0x4CEB79A3U, 0x33D6BF95U, 0x80000001U, 0xFF7FFFFFU,
                                   0x7FC00000U, 0xFF800000U, 0x80000000U, 0x3EAAAAABU}) {
    const float value = from_bits(bits);
    check(float_text(value), max_float_text, [&](char* at) { return write_float(at, value); });
  }
  for (const std::uint64_t value : {0ULL, 7ULL, 10ULL, 65535ULL, 9999999999ULL, 18446744073709551615ULL}) {
    std::string plain, padded;
    append_uint(plain, value);
    append_padded_uint(padded, value);
    check(plain, max_uint_text, [&](char* at) { return write_uint(at, value); });
    check(padded, max_uint_text + 1, [&](char* at) { return write_padded_uint(at, value); });
  }
  for (const std::uint64_t seconds : {0ULL, 1700000000ULL, 9999999999ULL}) {
    check(date_text(seconds) + " " + time_text(seconds), date_time_length,
          [&](char* at) { return write_date_time(at, seconds); });
  }
  // The longest float text.
  EXPECT_EQ(float_text(from_bits(0x80000001)).size(), max_float_text);
}

TEST(DateAndTimeText, IndependentOfTimeZone) {
  ::setenv("TZ", "Asia/Kathmandu", 1);
  EXPECT_EQ(date_text(1700000000), "14.11.2023");
  EXPECT_EQ(time_text(1700000000), "22:13:20");
  ::unsetenv("TZ");
}

TEST(IntegerText, PlainAndPadded) {
  const struct {
    std::uint64_t value;
    std::string_view plain;
    std::string_view padded;
  } cases[] = {
      {0, "0", "00"},
      {7, "7", "07"},
      {9, "9", "09"},
      {10, "10", "10"},  // two digits: no "0" in front
      {42, "42", "42"},
      {999, "999", "999"},
      {65535, "65535", "65535"},
      {1700000000, "1700000000", "1700000000"},
  };
  for (const auto& c : cases) {
    std::string plain, padded;
    append_uint(plain, c.value);
    append_padded_uint(padded, c.value);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(padded, c.padded);
  }
  // Around every change in the number of digits, up to the largest value.
  std::vector<std::uint64_t> values{UINT64_MAX, UINT64_MAX - 1};
  for (std::uint64_t power = 1; power <= 10000000000000000000ULL; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1});
    if (power == 10000000000000000000ULL) break;
  }
  for (const std::uint64_t value : values) {
    std::string plain = "x";
    append_uint(plain, value);
    EXPECT_EQ(plain, std::string("x").append(std::to_string(value)));
  }
}

TEST(UnsignedReading, ValuesAndFailures) {
  const struct {
    std::string_view text;
    std::expected<std::uint8_t, IntParseError> expected;
  } cases[] = {
      {"01", 1},
      {"+1", 1},
      {"99", 99},
      {"255", 255},
      {"0000000255", 255},
      {"256", std::unexpected(IntParseError::too_large)},
      {"", std::unexpected(IntParseError::empty)},
      {"+", std::unexpected(IntParseError::invalid_digit)},
      {"-", std::unexpected(IntParseError::invalid_digit)},
      {"-1", std::unexpected(IntParseError::invalid_digit)},
      {"++1", std::unexpected(IntParseError::invalid_digit)},
      {" 1", std::unexpected(IntParseError::invalid_digit)},
      {"1 ", std::unexpected(IntParseError::invalid_digit)},
      {"1a", std::unexpected(IntParseError::invalid_digit)},
      {"1:", std::unexpected(IntParseError::invalid_digit)},  // the bytes just past '9' and before '0'
      {"/1", std::unexpected(IntParseError::invalid_digit)},
      {"\xD9\xA1", std::unexpected(IntParseError::invalid_digit)},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned<std::uint8_t>(c.text), c.expected) << c.text;

  // The widest texts that always fit, and one digit more.
  EXPECT_EQ(parse_unsigned<std::uint8_t>("+99"), 99U);
  EXPECT_EQ(parse_unsigned<std::uint8_t>("9a"), std::unexpected(IntParseError::invalid_digit));
  EXPECT_EQ(parse_unsigned<std::uint8_t>("99a"), std::unexpected(IntParseError::invalid_digit));
  EXPECT_EQ(parse_unsigned<std::uint32_t>("999999999"), 999999999U);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295U);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967296"), std::unexpected(IntParseError::too_large));
  EXPECT_EQ(parse_unsigned<std::uint64_t>("+123456789"), 123456789U);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("9999999999"), 9999999999U);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616"), std::unexpected(IntParseError::too_large));
}

TEST(UnsignedReading, FailureTexts) {
  EXPECT_EQ(int_parse_error_text(IntParseError::empty), "cannot parse integer from empty string");
  EXPECT_EQ(int_parse_error_text(IntParseError::invalid_digit), "invalid digit found in string");
  EXPECT_EQ(int_parse_error_text(IntParseError::too_large), "number too large to fit in target type");
}

}  // namespace
}  // namespace orvin_data
