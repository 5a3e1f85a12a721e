#include "sys/byte_blocks.hpp"

namespace orvin_sys {

BlockKind block_kind() {
#if ORVIN_BLOCKS_X86
  // __builtin_cpu_supports also asks whether the system saves the AVX
  // registers, so a kernel without it gets the SSE2 form.
  static const BlockKind kind = __builtin_cpu_supports("avx2") ? BlockKind::avx2 : BlockKind::sse2;
  return kind;
#else
  return BlockKind::words;
#endif
}

}  // namespace orvin_sys
