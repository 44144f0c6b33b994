// SPDX-License-Identifier: BSD-3-Clause
// Which schedule shares out the C blocks of a product over the workers of a
// kernel that runs whole regions (worker/run_task.h): the shared whole block
// rows (rows, the default; worker/mul_task.h) or contiguous runs of C blocks
// (tiles; worker/tile_schedule.h). Chosen once per process, before any timed
// work, from VANTOR_SCHEDULE. Every schedule writes each C block from one
// worker in ascending depth, so the bits of C never depend on it.
#pragma once

enum class work_schedule { rows, tiles };

// "rows" or "tiles".
const char* work_schedule_name(work_schedule schedule);

// Reads VANTOR_SCHEDULE: rows or tiles, rows when unset or empty. Returns
// nullptr with the choice made, or the one-line reason "VANTOR_SCHEDULE is
// '<value>'; it must be rows or tiles" (the value cut at 40 bytes), the
// choice then left at rows.
const char* choose_work_schedule();

// What choose_work_schedule chose (rows before any call).
work_schedule chosen_work_schedule();
