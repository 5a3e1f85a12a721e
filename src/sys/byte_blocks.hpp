#pragma once

// Tests over blocks of 64 bytes at a time, for the passes over a store file's
// whole text: where its line feeds are, and whether it holds a byte of 0x80
// or above. Three forms give the same results: AVX2 and SSE2 on x86-64, and
// plain 64-bit words everywhere. `block_kind()` tells which the processor
// runs; a caller instantiates its loop once per form, the AVX2 one in a
// function marked ORVIN_AVX2_FUNCTION, and picks one by that kind.
//
// Every block function reads exactly the 64 bytes at `data`; the caller
// keeps them inside its buffer (see `copy_tail_block`).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ORVIN_BLOCKS_X86 1
// A function whose body, with everything it calls inlined, may use AVX2.
#define ORVIN_AVX2_FUNCTION [[gnu::target("avx2"), gnu::flatten]]
#else
#define ORVIN_BLOCKS_X86 0
#define ORVIN_AVX2_FUNCTION [[gnu::flatten]]
#endif

namespace orvin_sys {

inline constexpr std::size_t block_size = 64;

enum class BlockKind { words, sse2, avx2 };

// The fastest form this processor runs, found once.
BlockKind block_kind();

// Copies the `size` (below block_size) bytes at `data` to the start of
// `block` and zeroes the rest: a last short block, tested in place of bytes
// past the end of a buffer. A zero byte is neither a line feed nor above
// 0x7F.
inline void copy_tail_block(const char* data, std::size_t size, char (&block)[block_size]) {
  std::memset(block, 0, block_size);
  if (size > 0) std::memcpy(block, data, size);
}

// Plain 64-bit words: the form for any processor.
struct WordBlocks {
  static std::uint64_t word(const char* data) {
    std::uint64_t value;
    std::memcpy(&value, data, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;  // byte k of memory in bits 8k..8k+7
  }

  // Bit k set where data[k] is a line feed.
  static std::uint64_t line_feeds(const char* data) {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < block_size / 8; ++i) {
      const std::uint64_t v = word(data + 8 * i) ^ 0x0A0A0A0A0A0A0A0AULL;
      // 0x80 in exactly the bytes of v that are zero, with no carry
      // between bytes.
      const std::uint64_t zero = ~(((v & low7) + low7) | v | low7);
      // Gathers the eight 0x80 bits into one byte, byte k to bit k.
      const std::uint64_t bits = ((zero >> 7) * 0x0102040810204080ULL) >> 56;
      mask |= bits << (8 * i);
    }
    return mask;
  }

  static bool all_ascii(const char* data) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < block_size / 8; ++i) any |= word(data + 8 * i);
    return (any & 0x8080808080808080ULL) == 0;
  }
};

#if ORVIN_BLOCKS_X86

// SSE2, which every x86-64 processor has.
struct Sse2Blocks {
  static std::uint64_t line_feeds(const char* data) {
    const __m128i feed = _mm_set1_epi8('\n');
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
      const auto bits = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
      mask |= std::uint64_t{bits} << (16 * i);
    }
    return mask;
  }

  static bool all_ascii(const char* data) {
    const auto at = [&](std::size_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i));
    };
    const __m128i any = _mm_or_si128(_mm_or_si128(at(0), at(1)), _mm_or_si128(at(2), at(3)));
    return _mm_movemask_epi8(any) == 0;
  }
};

// AVX2: only called from an ORVIN_AVX2_FUNCTION, on a processor that has it.
struct Avx2Blocks {
  [[gnu::target("avx2")]] static std::uint64_t line_feeds(const char* data) {
    const __m256i feed = _mm256_set1_epi8('\n');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
    const auto low_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, feed)));
    const auto high_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, feed)));
    return std::uint64_t{high_bits} << 32 | low_bits;
  }

  [[gnu::target("avx2")]] static bool all_ascii(const char* data) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32));
    return _mm256_movemask_epi8(_mm256_or_si256(low, high)) == 0;
  }
};

#endif

}  // namespace orvin_sys
