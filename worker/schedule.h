// SPDX-License-Identifier: BSD-3-Clause
// Which schedule shares out the C of a product over the workers of a kernel
// that runs whole regions (worker/mul_task.h, run_share_regions):
//
//   rows    the shared whole block rows (part_share of the block rows);
//           each worker packs its own B.
//   tiles   contiguous runs of C blocks (worker/tile_schedule.h), B packed
//           once and shared.
//   strips  contiguous runs of rows of C, cut finer than block rows, in
//           grains of the kernel's tile height (worker/strip_schedule.h),
//           every worker over every block column, B packed once and shared.
//   auto    (the default) rows or strips by resolve_work_schedule's rule.
//
// The rule of auto, from the block rows R = ceil(N / W), the workers P and
// the product's multiply-adds M K N (A M x K, B K x N): rows when P is 1 or
// P divides R (every worker then has R / P block rows, as balanced as
// strips, without the shared copy of B), or when a worker's part of the
// product, M K N / P, is below auto_strips_least_work (2^30: N 2048 on 15
// workers is 2^29, N 4096 on 15 2^32.1), where the shared copy's fixed cost
// (its pages faulted in, every piece read from another core's writes)
// outweighs the balance; strips otherwise, where rows would leave the
// workers of ceil(R / P) block rows alone at the end (R 16 over 15
// workers, say, is 2 block rows against 1.07; strips there give every
// worker 276 rows or fewer of 4096). Measured in docs/performance.md
// ("Every core busy").
//
// Chosen once per process, before any timed work, from VANTOR_SCHEDULE.
// Every schedule writes each element of C from one worker, over the whole
// depth in the kernel's ascending order, so the bits of C never depend on
// it.
#pragma once

#include <cstdint>

enum class work_schedule { rows, tiles, strips, automatic };

// "rows", "tiles", "strips" or "auto".
const char* work_schedule_name(work_schedule schedule);

// Reads VANTOR_SCHEDULE: rows, tiles, strips or auto, auto when unset or
// empty. Returns nullptr with the choice made, or the one-line reason
// "VANTOR_SCHEDULE is '<value>'; it must be rows, tiles, strips or auto"
// (the value cut at 40 bytes), the choice then left at auto.
const char* choose_work_schedule();

// What choose_work_schedule chose (auto before any call).
work_schedule chosen_work_schedule();

// The least multiply-adds a worker's part of the product takes for auto to
// choose strips.
constexpr int64_t auto_strips_least_work = int64_t{1} << 30;

// The schedule a product of `block_rows` block rows and `work`
// multiply-adds (M K N) runs on `workers` workers under `schedule`: auto as
// the rule above, any other as it is.
work_schedule resolve_work_schedule(work_schedule schedule, int32_t block_rows,
                                    int32_t workers, int64_t work);
