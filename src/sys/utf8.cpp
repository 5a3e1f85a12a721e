#include "sys/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sys/byte_blocks.hpp"

namespace orvin_sys {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0
// when it is ill-formed; then `bad` is the length of its maximal ill-formed
// prefix (at least 1), the unit that one U+FFFD replaces.
std::size_t sequence_length(std::string_view bytes, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const unsigned char c = byte(i);
    if (c < low || c > high) return 0;
    low = 0x80;
    high = 0xBF;
    bad = i + 1;
  }
  return length;
}

// Length of the run of whole 64-byte blocks at the start of `bytes` that
// hold only ASCII. A store file is nearly all ASCII, so whole blocks are
// tested at once.
bool ascii_word(const char* data) {
  std::uint64_t word;
  std::memcpy(&word, data, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

template <class Blocks>
std::size_t ascii_blocks(std::string_view bytes) {
  std::size_t i = 0;
  while (bytes.size() - i >= block_size && Blocks::all_ascii(bytes.data() + i)) i += block_size;
  return i;
}

template <class Blocks>
bool is_valid_utf8_with(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_blocks<Blocks>(bytes.substr(i));
    // Here a block holds a byte above 0x7F, or fewer than 64 bytes are
    // left (a name, a short text): they are checked 8 ASCII bytes or one
    // sequence at a time. A sequence may reach into the next block; the
    // block tests go on after it.
    const std::size_t block_end = std::min(bytes.size(), i + block_size);
    while (i < block_end) {
      if (bytes.size() - i >= 8 && ascii_word(bytes.data() + i)) {
        i += 8;
        continue;
      }
      if (static_cast<unsigned char>(bytes[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t length = sequence_length(bytes.substr(i), bad);
      if (length == 0) return false;
      i += length;
    }
  }
  return true;
}

#if ORVIN_BLOCKS_X86
ORVIN_AVX2_FUNCTION bool is_valid_utf8_avx2(std::string_view bytes) {
  return is_valid_utf8_with<Avx2Blocks>(bytes);
}
#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
#if ORVIN_BLOCKS_X86
  if (block_kind() == BlockKind::avx2) return is_valid_utf8_avx2(bytes);
  return is_valid_utf8_with<Sse2Blocks>(bytes);
#else
  return is_valid_utf8_with<WordBlocks>(bytes);
#endif
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t length = sequence_length(bytes.substr(i), bad);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      i += bad;
    } else {
      text.append(bytes.substr(i, length));
      i += length;
    }
  }
  return text;
}

std::optional<std::pair<char32_t, std::size_t>> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t bad = 0;
  const std::size_t length = sequence_length(text, bad);
  if (length == 0) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  auto c = static_cast<char32_t>(length == 1 ? lead : lead & (0x7Fu >> length));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
  return std::pair{c, length};
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    const auto point = first_code_point(text);
    if (!point) break;
    out += point->first;
    text.remove_prefix(point->second);
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace orvin_sys
