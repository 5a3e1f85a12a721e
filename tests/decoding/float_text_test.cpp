#include "decoding/float_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace orvin_data {
namespace {

float from_bits(std::uint32_t bits) {
  return std::bit_cast<float>(bits);
}

struct FloatCase {
  std::uint32_t bits;
  std::string_view text;
};

TEST(FloatText, TableOfForms) {
  const FloatCase cases[] = {
      {0x3F800000, "1"},            // 1.0
      {0x42C80000, "100"},          // 100.0
      {0x3DCCCCCD, "0.1"},          // nearest to 0.1
      {0x41CC0000, "25.5"},         // 25.5
      {0xC0700000, "-3.75"},        // -3.75
      {0xC3889333, "-273.15"},      // nearest to -273.15
      {0x3EAAAAAB, "0.33333334"},   // nearest to 1/3
      {0x4CEB79A3, "123456790"},    // 123456792, nearest to 123456789
      {0x501502F9, "10000000000"},  // 1e10
      {0x33D6BF95, "0.0000001"},    // nearest to 1e-7
      {0x7F7FFFFF, "340282350000000000000000000000000000000"},
      {0x00000001, "0.000000000000000000000000000000000000000000001"},
      {0x00000000, "0"},
      {0x80000000, "-0"},
      {0x7F800000, "inf"},
      {0xFF800000, "-inf"},
      {0x7FC00000, "NaN"},
      {0xFFC00000, "NaN"},  // sign bit set: still no sign
      {0x7F800001, "NaN"},  // signalling payload
      {0x3FC00000, "1.5"},
      {0x447A0000, "1000"},
      {0x3A83126F, "0.001"},                                            // nearest to 0.001
      {0x4B000000, "8388608"},                                          // 2^23
      {0x4B7FFFFF, "16777215"},                                         // 2^24 - 1
      {0x00800000, "0.000000000000000000000000000000000000011754944"},  // smallest normal
      // Powers of two, where the gap below is half the gap above.
      {0x4B800000, "16777216"},
      {0x4C800000, "67108864"},
      {0x3E800000, "0.25"},
      {0x0B800000, "0.000000000000000000000000000000049303807"},
      {0x4F000000, "2147483600"},
      {0x5F000000, "9223372000000000000"},
      {0x7F000000, "170141180000000000000000000000000000000"},
      // Neighbours of 1 and of 2^24, and powers of ten.
      {0x3F800001, "1.0000001"},
      {0x3F7FFFFF, "0.99999994"},
      {0x4B800001, "16777218"},
      {0x4E6E6B28, "1000000000"},
      {0x5A0E1BCA, "10000000000000000"},
      {0x3C23D70A, "0.01"},
      {0x1E3CE508, "0.00000000000000000001"},
      // Subnormals.
      {0x00000002, "0.000000000000000000000000000000000000000000003"},
      {0x00400000, "0.000000000000000000000000000000000000005877472"},
      {0x007FFFFF, "0.000000000000000000000000000000000000011754942"},  // largest subnormal
      // Exact ties: the value lies halfway between the two nearest texts
      // of the shortest length, and the one with the even last digit wins.
      {0x3F808000, "1.0039062"},      // 1.00390625
      {0x39800000, "0.00024414062"},  // 0.000244140625
      {0x40414000, "3.0195312"},      // 3.01953125
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(from_bits(c.bits)), c.text) << std::hex << "bits 0x" << c.bits;
  }
}

TEST(FloatText, AppendsToExistingText) {
  std::string line = "x;";
  append_float(line, 2.5F);
  append_float(line, -1.0F);
  EXPECT_EQ(line, "x;2.5-1");
}

// Every count of zeros the layout can have, before the digit and after it,
// with and without a sign: the powers of ten from the least subnormal to the
// largest, each one digit. Written in place, the form leaves every byte
// after its end as it was.
TEST(FloatText, EveryCountOfZerosWrittenInPlace) {
  for (int exponent = -45; exponent <= 38; ++exponent) {
    // Appended piece by piece: GCC 12 at -O3 takes "literal" + string for
    // an overlapping copy (-Wrestrict).
    std::string power = "1e";
    power += std::to_string(exponent);
    const float value = std::strtof(power.c_str(), nullptr);
    std::string digits = exponent >= 0 ? "1" : "0.";
    digits.append(static_cast<std::size_t>(exponent >= 0 ? exponent : -exponent - 1), '0');
    if (exponent < 0) digits += '1';
    for (const float signed_value : {value, -value}) {
      std::string expected = signed_value < 0 ? "-" : "";
      expected += digits;
      std::array<char, 2 * max_float_text> buffer;
      buffer.fill('#');
      char* const end = write_float(buffer.data(), signed_value);
      const std::string_view written(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
      EXPECT_EQ(written, expected) << "1e" << exponent;
      EXPECT_TRUE(std::all_of(end, buffer.data() + buffer.size(), [](char c) { return c == '#'; }))
          << "1e" << exponent;
    }
  }
}

std::size_t significant_digits(std::string_view text) {
  std::size_t first = text.find_first_not_of("-0.");
  if (first == std::string_view::npos) return 0;
  std::size_t last = text.find_last_not_of("0.");
  std::size_t count = 0;
  for (std::size_t i = first; i <= last; ++i) count += text[i] != '.';
  return count;
}

bool round_trips(const std::string& text, float value) {
  errno = 0;
  return std::strtof(text.c_str(), nullptr) == value;
}

// Every finite value: the text reads back to the same float, has no exponent,
// and no text with one significant digit fewer would read back as well.
TEST(FloatText, RandomBitPatternsAreShortestRoundTrip) {
  std::mt19937 random(20231114);
  for (int i = 0; i < 200000; ++i) {
    const float value = from_bits(static_cast<std::uint32_t>(random()));
    if (!std::isfinite(value) || value == 0.0F) continue;
    const std::string text = float_text(value);
    ASSERT_EQ(text.find_first_of("eE+"), std::string::npos) << text;
    ASSERT_TRUE(round_trips(text, value)) << text;
    ASSERT_NE(text.back(), '.') << text;
    if (text.find('.') != std::string::npos) {
      ASSERT_NE(text.back(), '0') << text;
    }

    const std::size_t n = significant_digits(text);
    ASSERT_GE(n, 1U);
    ASSERT_LE(n, 9U) << text;
    if (n == 1) continue;
    // The nearest (n-1)-digit decimals on both sides of the value.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", static_cast<int>(n) - 2, static_cast<double>(value));
    const std::string nearest = buffer;
    const auto e = nearest.find('e');
    const int exponent = std::atoi(nearest.c_str() + e + 1);
    const double step = std::pow(10.0, exponent - static_cast<int>(n) + 2);
    const double base = std::strtod(nearest.c_str(), nullptr);
    for (const double candidate : {base - step, base, base + step}) {
      ASSERT_NE(static_cast<float>(candidate), value)
          << text << " could be written with " << n - 1 << " digits as " << candidate;
    }
  }
}

}  // namespace
}  // namespace orvin_data
