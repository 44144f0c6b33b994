// SPDX-License-Identifier: BSD-3-Clause
// The guided schedule (VANTOR_SCHEDULE=guided, and auto where B's shared
// copy fits in the cache, worker/schedule.h): the rows of C are cut into
// grains of `grain` rows (the kernel's tile height; the last grain shorter),
// as the strips schedule cuts them, and the workers of a product claim runs
// of grains from one counter they share (product_share::claimed,
// worker/product_share.h) until none are left. A claim takes
//
//   max(least, floor(remaining / (2 workers))) grains
//
// (fewer when fewer remain): long runs first, while every worker has work
// ahead, then shorter ones, so that the workers end together even when
// some run on slower cores or start late. Each run is written by the one
// worker that claimed it, over every block column and the whole depth, so
// every element of C is written by exactly one worker in ascending K and C
// does not depend on who claimed what.
//
//   rows  grain  workers  least  the claims in order, in grains (x times)
//   2048   12      15       2    5 (x5), 4 (x7), 3 (x10), 2 (x44)
//   4096   12      15      16    16 (x21), 6
//     10    6       3       2    2
#pragma once

#include <atomic>
#include <cstdint>

#include "worker/part_range.h"

// The least run of grains a claim takes (while that many remain): a run
// reads all of B, so it must be long enough for its arithmetic to hide that
// read. From the cache when B's shared copy fits in half of the last-level
// cache (as under auto's rule for guided, worker/schedule.h): 2 grains;
// from memory otherwise: 16 (192 rows on avx512), where every run's B
// comes from memory and runs that short would wait on it.
constexpr int32_t guided_least_grains_cached = 2;
constexpr int32_t guided_least_grains_uncached = 16;
inline int32_t guided_least_grains(uint64_t copy_bytes, uint64_t cache_bytes) {
  return copy_bytes <= cache_bytes / 2 ? guided_least_grains_cached
                                       : guided_least_grains_uncached;
}

// Claims the next run of the `rows` rows of C in grains of `grain` rows (1
// when less) for one of `workers` workers from *claimed (the grains handed
// out so far, 0 at the start of the product), at least `least` grains (1
// when less) while that many remain, as rows [begin, end); empty once every
// grain is handed out.
inline part_range claim_guided_rows(std::atomic<int32_t>* claimed, int32_t rows,
                                    int32_t grain, int32_t workers,
                                    int32_t least) {
  if (grain < 1) grain = 1;
  if (workers < 1) workers = 1;
  if (least < 1) least = 1;
  const int32_t grains =
      static_cast<int32_t>((int64_t{rows} + grain - 1) / grain);
  int32_t first = claimed->load(std::memory_order_relaxed);
  int32_t count = 0;
  do {
    if (first >= grains) return part_range{rows, rows};
    const int32_t remaining = grains - first;
    count = static_cast<int32_t>(remaining / (int64_t{2} * workers));
    if (count < least) count = least;
    if (count > remaining) count = remaining;
  } while (!claimed->compare_exchange_weak(first, first + count,
                                           std::memory_order_relaxed));
  const int64_t begin = int64_t{first} * grain;
  const int64_t end = int64_t{first + count} * grain;
  return part_range{static_cast<int32_t>(begin),
                    static_cast<int32_t>(end < rows ? end : rows)};
}
