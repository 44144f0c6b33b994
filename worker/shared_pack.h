// SPDX-License-Identifier: BSD-3-Clause
// One packed copy of B that the workers of one product read in common, held
// for them by whoever starts them (worker/product_share.h), not by the
// kernel: the kernel says how its packed B is cut (shared_layout), the
// worker layer hands the product's copy to every region its workers run
// (worker/mul_task.h), and the kernel packs and reads the pieces through
// shared_piece.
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
//
// Packing ahead. Each worker of a product first packs its own share of the
// pieces (every pack_part_num-th, worker/mul_task.h) that nobody has
// claimed, before it reads any: by the time the workers read, the pieces
// are complete or being packed by a running worker, and a reader that
// finds one claimed waits only for that packing, spinning (a yield would
// give the core away to another process while the packer, on a core of its
// own, is about to finish); only a wait far longer than packing a piece
// takes (the packer descheduled: more workers than cores) yields.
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
// row_grain: the rows of C the kernel runs at once (its tile height): the
// strips schedule cuts the rows in multiples of it.
struct shared_layout {
  size_t chunks = 0;
  size_t piece_floats = 0;
  int32_t row_grain = 1;
};

// Called by the worker that claimed a piece, before it packs it; null
// outside tests (which set it to make packers slow).
extern void (*shared_pack_pause)();

// Waits until *state reads 2 (acquire): spinning, and yielding the
// processor only once the wait is far longer than a piece takes to pack,
// so that many more workers than cores still let the packer run.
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

// Packs piece (q, U) of `shared` with pack(piece) when no worker has
// claimed it; otherwise returns at once (it is complete or being packed).
template <class pack_call>
void pack_shared_piece_ahead(const shared_pieces& shared, int32_t q, int32_t U,
                             pack_call pack) {
  const size_t i = size_t(q) * size_t(shared.cols) + size_t(U);
  std::atomic<uint32_t>* state = &shared.state[i];
  uint32_t seen = state->load(std::memory_order_relaxed);
  if (seen != 0 ||
      !state->compare_exchange_strong(seen, 1, std::memory_order_acq_rel))
    return;
  if (shared_pack_pause != nullptr) shared_pack_pause();
  pack(shared.floats + i * shared.piece_floats);
  state->store(2, std::memory_order_release);
}

// For workers whose tasks hold no product_share (worker/product_share.h:
// the programs hold one; tests and benchmarks that start workers of their
// own may not): the copy of the product (a, b, c) run by `workers` workers
// at once under `layout`, made by the first of them to enter and given back
// when the last leaves, so that a product that starts later (the same
// operands after B changed, say) packs afresh. A worker that enters only
// after all the others have left makes a copy of its own and packs it all
// again: the bits are the same, the work is not; a held share has no such
// case. Null when the layout has nothing to share or
// the copy cannot be allocated: the worker then packs its own. The lock is
// taken once on the way in and once on the way out.
const shared_pieces* enter_shared_pieces(const block_matrix* a,
                                         const block_matrix* b,
                                         const block_matrix* c, int32_t workers,
                                         shared_layout layout);
void leave_shared_pieces(const shared_pieces* shared);
