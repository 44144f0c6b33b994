// SPDX-License-Identifier: BSD-3-Clause
#include "worker/product_share.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

bool product_share_size(shared_layout layout, int32_t cols, size_t* floats,
                        size_t* pieces) {
  if (layout.chunks == 0 || layout.piece_floats == 0 || cols < 1) return false;
  // The product is divided back to catch a wrapped multiplication, and the second test keeps n *
  // piece_floats * sizeof(float) within size_t. The outputs are written only on success, so
  // callers must not read them after false.
  const size_t n = layout.chunks * size_t(cols);
  if (n / size_t(cols) != layout.chunks ||
      n > SIZE_MAX / sizeof(float) / layout.piece_floats)
    return false;
  *pieces = n;
  *floats = n * layout.piece_floats;
  return true;
}

uint64_t shared_copy_bytes(shared_layout layout, int32_t cols) {
  size_t floats = 0;
  size_t pieces = 0;
  if (!product_share_size(layout, cols, &floats, &pieces)) return 0;
  return uint64_t{floats} * sizeof(float);
}

bool reserve_product_share(product_share* share, shared_layout layout,
                           int32_t cols) {
  size_t floats = 0;
  size_t pieces = 0;
  if (!product_share_size(layout, cols, &floats, &pieces)) return true;
  // Both counts must fit: a layout with smaller pieces can need fewer floats yet more states than
  // the storage holds.
  if (floats <= share->floats_held && pieces <= share->states_held) return true;
  // The old storage goes first, so the two copies never coexist in memory and a failed allocation
  // below leaves *share empty rather than half replaced.
  release_product_share(share);
  // On 2 MiB pages where the copy takes some (transparent huge pages on
  // request): B of N 4096 is 32768 small pages against 32 huge ones.
  constexpr size_t huge = size_t{2} << 20;
  const size_t raw = floats * sizeof(float);
  const size_t align = raw >= huge ? huge : 64;
  // aligned_alloc wants a size that is a multiple of the alignment: 5 MiB of floats become 6 MiB
  // on 2 MiB pages.
  const size_t bytes = (raw + align - 1) / align * align;
  auto* data = static_cast<float*>(std::aligned_alloc(align, bytes));
  auto* state = new (std::nothrow) std::atomic<uint32_t>[pieces]();
  if (data == nullptr || state == nullptr) {
    std::free(data);
    delete[] state;
    return false;
  }
  // The advice has to come before the memset, whose first touch decides the page size. It is only
  // a hint, so its result is ignored and small pages still work.
  if (align == huge) madvise(data, bytes, MADV_HUGEPAGE);
  // Every page now, outside the timed window: faulting in the copy of N
  // 4096 B takes 15 to 60 ms here, where the product takes 75 on 8 cores.
  std::memset(data, 0, bytes);
  share->pieces.floats = data;
  share->pieces.state = state;
  share->floats_held = floats;
  share->states_held = pieces;
  return true;
}

void reset_product_share(product_share* share, shared_layout layout,
                         int32_t cols) {
  share->claimed.store(0, std::memory_order_relaxed);
  size_t floats = 0;
  size_t pieces = 0;
  if (share->pieces.state == nullptr ||
      !product_share_size(layout, cols, &floats, &pieces) ||
      floats > share->floats_held || pieces > share->states_held) {
    // With cols 0 the copy fails the match in run_share_regions, so workers pack their own B. The
    // storage stays held for a later product that fits.
    share->pieces.cols = 0;
    share->pieces.piece_floats = 0;
    return;
  }
  for (size_t i = 0; i < pieces; ++i)
    share->pieces.state[i].store(0, std::memory_order_relaxed);
  share->pieces.cols = cols;
  share->pieces.piece_floats = layout.piece_floats;
}

void release_product_share(product_share* share) {
  std::free(share->pieces.floats);
  delete[] share->pieces.state;
  share->pieces = shared_pieces{};
  share->floats_held = 0;
  share->states_held = 0;
  share->claimed.store(0, std::memory_order_relaxed);
}
