// SPDX-License-Identifier: BSD-3-Clause
// One packed copy of B that the workers of one product read in common, owned
// by the worker layer (worker/run_task.h), not by the kernel: the kernel
// says how its packed B is cut (shared_layout), the worker layer makes one
// copy per product and hands it to every region the product's workers run,
// and the kernel packs and reads the pieces through shared_piece.
//
// Pieces. The copy is `chunks` x `cols` pieces of piece_floats floats each,
// piece (q, U) at floats + (q cols + U) piece_floats: what the kernel packs
// of depth chunk q and block column U.
//
// The claim protocol. state[q cols + U] is 0 while nobody has packed that
// piece, 1 once a worker has claimed it (it packs it at once, waiting for
// nothing), 2 when it is complete; the worker that claims a piece stores 2
// with release order after packing it, and a reader uses it only after
// reading 2 with acquire order. A worker never waits for a worker that has
// not claimed anything, so workers that never start cannot hold the others
// up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "matrix/block_matrix.h"

struct shared_pieces {
  float* floats;
  std::atomic<uint32_t>* state;
  int32_t cols;
  size_t piece_floats;
};

// How a kernel cuts its packed B for one product: `chunks` depth chunks of
// pieces of piece_floats floats each (chunks 0: nothing worth sharing).
struct shared_layout {
  size_t chunks = 0;
  size_t piece_floats = 0;
};

// Called by the worker that claimed a piece, before it packs it; null
// outside tests (which set it to make packers slow).
extern void (*shared_pack_pause)();

// Waits until *state reads 2 (acquire): a short spin, then yielding the
// processor, so that many more workers than cores still let the packer run.
void wait_for_shared_piece(const std::atomic<uint32_t>* state);

// Piece (q, U) of `shared`, complete: read as it is once another worker has
// packed it, packed here with pack(piece) when no worker has claimed it,
// waited for when another worker is packing it.
template <class pack_call>
const float* shared_piece(const shared_pieces& shared, int32_t q, int32_t U,
                          pack_call pack) {
  const size_t i = size_t(q) * size_t(shared.cols) + size_t(U);
  float* piece = shared.floats + i * shared.piece_floats;
  std::atomic<uint32_t>* state = &shared.state[i];
  uint32_t seen = state->load(std::memory_order_acquire);
  if (seen == 2) return piece;
  if (seen == 0 &&
      state->compare_exchange_strong(seen, 1, std::memory_order_acq_rel)) {
    if (shared_pack_pause != nullptr) shared_pack_pause();
    pack(piece);
    state->store(2, std::memory_order_release);
    return piece;
  }
  wait_for_shared_piece(state);
  return piece;
}

// The copy of the product (a, b, c) run by `workers` workers at once under
// `layout`, made by the first of them to enter and given back when the last
// leaves, so that a product that starts later (the same operands after B
// changed, say) packs afresh. Null when the layout has nothing to share or
// the copy cannot be allocated: the worker then packs its own. The lock is
// taken once on the way in and once on the way out.
const shared_pieces* enter_shared_pieces(const block_matrix* a,
                                         const block_matrix* b,
                                         const block_matrix* c, int32_t workers,
                                         shared_layout layout);
void leave_shared_pieces(const shared_pieces* shared);
