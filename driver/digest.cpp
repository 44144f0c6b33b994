// SPDX-License-Identifier: BSD-3-Clause
#include "driver/digest.h"

#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace {

// The finaliser of SplitMix64: every input bit moves every output bit.
uint64_t mix(uint64_t z) {
  // Each xor-shift and each multiplication by an odd constant can be undone modulo 2^64, so two
  // different inputs never give the same output.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

bool digest_asked() {
  const char* setting = std::getenv("VANTOR_DIGEST");
  return setting != nullptr && std::strcmp(setting, "1") == 0;
}

uint64_t element_digest(int32_t row, int32_t col, uint32_t bits) {
  // The casts through uint32_t keep a negative col from sign-extending over row's half. Row 1, col
  // 2 packs to 0x0000000100000002.
  const uint64_t place =
      (static_cast<uint64_t>(static_cast<uint32_t>(row)) << 32) |
      static_cast<uint32_t>(col);
  // The place is mixed before the bits go in. Xored straight into the packed place, bits 1 at (0,
  // 0) would equal bits 0 at (0, 1).
  return mix(mix(place) ^ bits);
}

uint64_t matrix_digest(const block_matrix* m, int32_t first_row,
                       int32_t first_col) {
  uint64_t sum = 0;
  int32_t row = first_row;
  for (int32_t I = 0; I < m->block_row_num; ++I) {
    int32_t col = first_col;
    int32_t height = 0;
    for (int32_t U = 0; U < m->block_col_num; ++U) {
      const matrix_block& b = m->blocks[I * m->block_col_num + U];
      for (int32_t i = 0; i < b.height; ++i)
        for (int32_t u = 0; u < b.width; ++u) {
          uint32_t bits;
          std::memcpy(&bits, &b.data[static_cast<size_t>(i) * b.width + u],
                      sizeof bits);
          sum += element_digest(row + i, col + u, bits);
        }
      col += b.width;
      height = b.height;
    }
    // The height comes from the last block visited, so the blocks of one block row must share a
    // height.
    row += height;
  }
  return sum;
}

std::string digest_line(uint64_t digest) {
  return format_text("Digest: %016llx\n",
                     static_cast<unsigned long long>(digest));
}
