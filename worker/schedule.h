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
//   guided  the same grains claimed as the workers go
//           (worker/guided_schedule.h): runs that shrink towards the end,
//           so that a worker on a slower or later-started core takes fewer;
//           B packed once and shared.
//   auto    (the default) rows, guided or strips by resolve_work_schedule's
//           rule.
//
// The rule of auto, from the block rows R = ceil(N / W), the workers P,
// the bytes of the shared copy of B and the last-level cache:
//   - rows when P is 1;
//   - guided when the copy of B fits in half of the last-level cache (N up
//     to 2048 on a 32 MiB cache): every run of grains reads all of B again,
//     from the cache, so runs can be small enough to even out workers of
//     unequal speed (cores shared with other work, a worker started late);
//   - rows when P divides R (every worker then has R / P block rows, and
//     the workers read B from memory in step, as they do under strips,
//     without the copy);
//   - strips otherwise, where rows would leave the workers of ceil(R / P)
//     block rows alone at the end (R 16 over 15 workers, say, is 2 block
//     rows against 1.07; strips there give every worker 276 rows or fewer
//     of 4096). Strips rather than guided there: with B larger than the
//     cache every run reads B from memory, and runs of one share, taken in
//     step by all workers, read it once for all of them.
// Measured in docs/performance.md ("Every core busy").
//
// Chosen once per process, before any timed work, from VANTOR_SCHEDULE.
// Every schedule writes each element of C from one worker, over the whole
// depth in the kernel's ascending order, so the bits of C never depend on
// it.
#pragma once

#include <cstdint>

enum class work_schedule { rows, tiles, strips, guided, automatic };

// "rows", "tiles", "strips", "guided" or "auto".
const char* work_schedule_name(work_schedule schedule);

// Reads VANTOR_SCHEDULE: rows, tiles, strips, guided or auto, auto when
// unset or empty. Returns nullptr with the choice made, or the one-line
// reason "VANTOR_SCHEDULE is '<value>'; it must be rows, tiles, strips,
// guided or auto"
// (the value cut at 40 bytes), the choice then left at auto.
const char* choose_work_schedule();

// What choose_work_schedule chose (auto before any call).
work_schedule chosen_work_schedule();

// The schedule a product of `block_rows` block rows run on `workers`
// workers takes under `schedule`, its shared copy of B `copy_bytes` bytes
// and the last-level cache `cache_bytes`: auto as the rule above, any other
// as it is.
work_schedule resolve_work_schedule(work_schedule schedule, int32_t block_rows,
                                    int32_t workers, uint64_t copy_bytes,
                                    uint64_t cache_bytes);

// Whether the workers of a product under the resolved `schedule` share one
// packed copy of B: tiles, strips and guided with more than one worker.
bool schedule_shares_b(work_schedule schedule, int32_t workers);

// The last-level cache the rule of auto weighs the shared copy of B
// against, in bytes (platform/caches.h; 8 MiB when the system does not
// say).
uint64_t shared_copy_cache_bytes();
