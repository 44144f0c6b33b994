// SPDX-License-Identifier: BSD-3-Clause
// What the workers of one product hold in common for as long as the product
// runs: the packed copy of B they share (worker/shared_pack.h) and the
// counter the guided schedule hands out rows from
// (worker/guided_schedule.h). Whoever starts the workers owns it: the
// driver makes it before the timed window, with the copy's pages already
// faulted in, readies it before the workers start and keeps it until the
// last of them has ended; so no worker can find the copy gone, however
// late it starts, and none faults in a page of it inside the window.
// vantor_mpi readies it once per panel, after the previous panel's workers
// have all ended.
//
// A mul_task without one (worker/mul_task.h) falls back to the registry of
// shared_pack.h, and runs guided as strips: only a share that outlives
// every worker can hand out claims.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "worker/shared_pack.h"

struct product_share {
  // The copy; pieces.floats is null when there is none (nothing to share,
  // or no room): the workers then pack their own.
  shared_pieces pieces{};
  // The floats and piece states the storage holds.
  size_t floats_held = 0;
  size_t states_held = 0;
  // The grains of C's rows the guided schedule has handed out.
  std::atomic<int32_t> claimed{0};
};

// The floats and pieces a copy of `layout` over `cols` block columns of B
// takes, false when it has nothing to share or its size does not fit a
// size_t.
bool product_share_size(shared_layout layout, int32_t cols, size_t* floats,
                        size_t* pieces);

// The bytes of that copy: 0 when it has nothing to share or its size does
// not fit.
uint64_t shared_copy_bytes(shared_layout layout, int32_t cols);

// Makes room in *share for a copy of `layout` over `cols` block columns
// (kept when it already has as much), on 2 MiB pages where the copy takes
// some, and faults every page of it in. False when the storage cannot be
// allocated: *share then holds no copy, and the workers pack their own.
bool reserve_product_share(product_share* share, shared_layout layout,
                           int32_t cols);

// Readies *share for a product of `layout` over `cols` block columns, no
// worker of which has started: every piece unpacked, no row claimed. The
// copy is used only when reserve_product_share made room for it.
void reset_product_share(product_share* share, shared_layout layout,
                         int32_t cols);

// Frees the storage (*share is then empty, as new).
void release_product_share(product_share* share);
