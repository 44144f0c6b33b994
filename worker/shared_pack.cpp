// SPDX-License-Identifier: BSD-3-Clause
#include "worker/shared_pack.h"

#include <emmintrin.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// The copies of the products whose workers are running now, one per
// product (its operands, worker count and layout), counted by the workers
// between enter and leave.
struct shared_entry {
  const block_matrix* a;
  const block_matrix* b;
  const block_matrix* c;
  int32_t workers;
  shared_layout layout;
  int32_t users;
  shared_pieces shared;
  shared_entry* next;
};
// Guards the list and each entry's users count; the pieces themselves are claimed and completed
// through their atomic states, without this lock.
std::mutex shared_lock;
shared_entry* shared_entries = nullptr;

}  // namespace

void (*shared_pack_pause)() = nullptr;

void wait_for_shared_piece(const std::atomic<uint32_t>* state) {
  // The acquire load pairs with the packer's release store of 2, so the packed floats are visible
  // once the loop ends.
  for (int spin = 0; state->load(std::memory_order_acquire) != 2; ++spin) {
    if (spin < 256) {
      _mm_pause();
    } else {
      sched_yield();
    }
  }
}

const shared_pieces* enter_shared_pieces(const block_matrix* a,
                                         const block_matrix* b,
                                         const block_matrix* c, int32_t workers,
                                         shared_layout layout) {
  if (layout.chunks == 0 || layout.piece_floats == 0 || b->block_col_num < 1)
    return nullptr;
  std::lock_guard<std::mutex> hold(shared_lock);
  for (shared_entry* e = shared_entries; e != nullptr; e = e->next) {
    // Operands match by address, not by contents. row_grain is not compared, as it changes neither
    // the number nor the size of the pieces.
    if (e->a == a && e->b == b && e->c == c && e->workers == workers &&
        e->layout.chunks == layout.chunks &&
        e->layout.piece_floats == layout.piece_floats) {
      ++e->users;
      return &e->shared;
    }
  }
  const size_t piece = layout.piece_floats;
  const size_t pieces = layout.chunks * size_t(b->block_col_num);
  // Dividing back detects a wrapped product; the second test bounds the float count before it is
  // scaled to bytes.
  if (pieces / size_t(b->block_col_num) != layout.chunks ||
      pieces > SIZE_MAX / 4 / piece)
    return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment: 100 floats are 400 bytes,
  // rounded up to 448.
  const size_t bytes = (pieces * piece * sizeof(float) + 63) / 64 * 64;
  float* floats = static_cast<float*>(std::aligned_alloc(64, bytes));
  // The trailing () zeroes the states, so every piece starts unclaimed.
  auto* state = new (std::nothrow) std::atomic<uint32_t>[pieces]();
  auto* entry = new (std::nothrow)
      shared_entry{a,
                   b,
                   c,
                   workers,
                   layout,
                   1,
                   shared_pieces{floats, state, b->block_col_num, piece},
                   shared_entries};
  // Nothing is linked yet, and free and delete accept null, so one path undoes any mix of
  // failures.
  if (floats == nullptr || state == nullptr || entry == nullptr) {
    std::free(floats);
    delete[] state;
    delete entry;
    return nullptr;
  }
  shared_entries = entry;
  return &entry->shared;
}

void leave_shared_pieces(const shared_pieces* shared) {
  if (shared == nullptr) return;
  std::lock_guard<std::mutex> hold(shared_lock);
  // Walking the links rather than the entries lets the head be unlinked like any other entry.
  for (shared_entry** at = &shared_entries; *at != nullptr; at = &(*at)->next) {
    shared_entry* e = *at;
    if (&e->shared != shared) continue;
    if (--e->users == 0) {
      *at = e->next;
      std::free(e->shared.floats);
      delete[] e->shared.state;
      delete e;
    }
    return;
  }
}
