#pragma once

// The float text form of decoded values. Independent of the locale: "." as
// decimal separator, ASCII digits, no group separators.

#include <cstddef>
#include <string>

namespace orvin_data {

// Appends the float form: the shortest digits that read back as the same
// binary32 value, laid out positionally and never with an exponent.
//   1.0f -> "1", 25.5f -> "25.5", 1e-7f -> "0.0000001", 1e10f -> "10000000000",
//   -0.0f -> "-0", infinities -> "inf" / "-inf", every NaN -> "NaN".
void append_float(std::string& out, float value);
std::string float_text(float value);

// The most bytes the float form can take: "-0." with 44 zeros and one digit.
inline constexpr std::size_t max_float_text = 48;

// The float form written at `at`, which has room for max_float_text bytes;
// returns the end of what it wrote. For building a line in one piece.
char* write_float(char* at, float value);

}  // namespace orvin_data
