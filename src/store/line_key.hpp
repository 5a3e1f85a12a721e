#pragma once

// The key by which the sort and the merge tell lines apart: a line's first
// 16 bytes as one big-endian number, the bytes past its end as 0. Where two
// lines' keys differ they order the lines as their bytes do; equal keys
// leave it to the whole lines (a line and the same line with zero bytes
// added have one key). Data lines differ within their first bytes (the
// seconds), so most comparisons end at the keys.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvin_store {

__extension__ using LineKey = unsigned __int128;

// The 8 bytes at `data` as one big-endian number.
inline std::uint64_t big_endian_word(const char* data) {
  std::uint64_t word;
  std::memcpy(&word, data, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  return word;
}

// The key of the `length` bytes at `data`, of which `readable` (at least
// `length`) may be read: a line inside a larger text is read in two loads.
inline LineKey key_of(const char* data, std::size_t length, std::size_t readable) {
  LineKey key = 0;
  if (readable >= 16) {
    key = LineKey{big_endian_word(data)} << 64 | big_endian_word(data + 8);
  } else {
    std::array<char, 16> bytes{};
    if (readable > 0) std::memcpy(bytes.data(), data, readable);
    key = LineKey{big_endian_word(bytes.data())} << 64 | big_endian_word(bytes.data() + 8);
  }
  // Only the line's own bytes count.
  if (length < 16) key = length == 0 ? 0 : key & ~(~LineKey{0} >> (8 * length));
  return key;
}

inline LineKey key_of(std::string_view line) {
  return key_of(line.data(), line.size(), line.size());
}

// The key's first and last 8 bytes, each as one number.
inline std::uint64_t high_word(LineKey key) {
  return static_cast<std::uint64_t>(key >> 64);
}
inline std::uint64_t low_word(LineKey key) {
  return static_cast<std::uint64_t>(key);
}

}  // namespace orvin_store
