// The 64-byte block tests in each of their forms, against a byte loop.

#include "sys/byte_blocks.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvin_sys {
namespace {

struct Form {
  const char* name;
  std::function<std::uint64_t(const char*)> line_feeds;
  std::function<bool(const char*)> all_ascii;
};

// Every form this processor runs.
std::vector<Form> forms() {
  std::vector<Form> list{{"words", WordBlocks::line_feeds, WordBlocks::all_ascii}};
#if ORVIN_BLOCKS_X86
  list.push_back({"sse2", Sse2Blocks::line_feeds, Sse2Blocks::all_ascii});
  if (block_kind() == BlockKind::avx2)
    list.push_back({"avx2", Avx2Blocks::line_feeds, Avx2Blocks::all_ascii});
#endif
  return list;
}

std::uint64_t line_feeds_by_bytes(const char* data) {
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < block_size; ++k) {
    if (data[k] == '\n') mask |= std::uint64_t{1} << k;
  }
  return mask;
}

bool all_ascii_by_bytes(const char* data) {
  for (std::size_t k = 0; k < block_size; ++k) {
    if (static_cast<unsigned char>(data[k]) >= 0x80) return false;
  }
  return true;
}

// One odd byte at every place of a block, on two fillers: bytes that differ
// from a line feed or from 0x80 in one bit only, and the borders of the
// 8-, 16- and 32-byte lanes.
TEST(ByteBlocks, EveryFormFindsWhatAByteLoopFinds) {
  const std::array<unsigned char, 9> odd_bytes{'\n', 0x8A, 0x0B, 0x08, 0x80, 0xFF, 0x7F, 0x00, '\r'};
  std::array<std::string, 2> fillers{std::string(block_size, 'a'), "0123456789;\n\xc3\xa9-\x7f\x01\r"};
  fillers[1].resize(block_size, '7');
  for (const Form& form : forms()) {
    for (const std::string& filler : fillers) {
      ASSERT_EQ(filler.size(), block_size);
      for (const unsigned char odd : odd_bytes) {
        for (std::size_t at = 0; at < block_size; ++at) {
          std::string block = filler;
          block[at] = static_cast<char>(odd);
          EXPECT_EQ(form.line_feeds(block.data()), line_feeds_by_bytes(block.data()))
              << form.name << " byte " << int{odd} << " at " << at;
          EXPECT_EQ(form.all_ascii(block.data()), all_ascii_by_bytes(block.data()))
              << form.name << " byte " << int{odd} << " at " << at;
        }
      }
    }
    const std::string feeds(block_size, '\n');
    EXPECT_EQ(form.line_feeds(feeds.data()), ~std::uint64_t{0}) << form.name;
  }
}

}  // namespace
}  // namespace orvin_sys
