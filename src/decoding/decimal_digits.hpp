#pragma once

// The decimal digit tools that the integer and the float forms share: the
// table of digit pairs, the count of a value's digits and the append of a
// form written in place. Inline, as both forms use them on their hot paths
// for every value they write.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvin_data {

// "00" "01" ... "99"
inline constexpr std::array<char, 200> digit_pairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// 1, 10, ... 10^19: the bounds between the digit counts.
inline constexpr std::array<std::uint64_t, 20> powers_of_ten = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& p : powers) {
    p = power;
    power *= 10;
  }
  return powers;
}();

// Decimal digits of `value`: from its bit length, log10(2) ~ 1233 / 4096
// gives the count or one less. Setting the lowest bit changes no count, and
// makes 0 count as 1.
inline unsigned digit_count(std::uint64_t value) {
  const std::uint64_t odd = value | 1;
  const auto guess = static_cast<unsigned>(std::bit_width(odd) * 1233 >> 12);
  return guess + (odd >= powers_of_ten[guess] ? 1 : 0);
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

}  // namespace orvin_data
