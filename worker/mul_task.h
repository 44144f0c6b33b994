// SPDX-License-Identifier: BSD-3-Clause
// The work of one worker thread and the block schedule.
//
// The block rows of A are cut statically into `row_part_num` contiguous
// shares of chunk = ceil(block_row_num / row_part_num) rows; share p is
// [p * chunk, min((p + 1) * chunk, block_row_num)). Each block row of C is
// written by exactly one worker, and the depth is never split, so no element of
// C is written by two threads and C does not depend on the worker count.
//
//   block rows  workers  chunk  rows per worker
//       10         4       3    0-2, 3-5, 6-8, 9
//       10         6       2    0-1, 2-3, 4-5, 6-7, 8-9, none
//        5         4       2    0-1, 2-3, 4, none
//        3         8       1    0, 1, 2, then five workers with none
//
// A kernel may instead run whole regions of a worker's share
// (runs_regions): the worker layer then cuts the share by the process's
// schedule (worker/schedule.h: these block rows, runs of C blocks,
// worker/tile_schedule.h, runs of rows of C, worker/strip_schedule.h, or
// runs of rows claimed as the workers go, worker/guided_schedule.h) and
// hands the kernel each region with the packed B the product's workers
// share (worker/shared_pack.h), held for the whole product by whoever
// starts them (worker/product_share.h, ready_product_share).
//
// What a kernel does with the blocks it is handed, and how it is bound to
// the schedule: worker/block_kernel.h.
#pragma once

#include <cstdint>
#include <type_traits>

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"
#include "worker/guided_schedule.h"
#include "worker/part_range.h"
#include "worker/product_share.h"
#include "worker/schedule.h"
#include "worker/shared_pack.h"
#include "worker/strip_schedule.h"
#include "worker/tile_schedule.h"

struct mul_task {
  block_matrix* a;            // left operand, only read
  block_matrix* b;            // right operand, only read
  block_matrix* c;            // result, into which the products are added
  int32_t row_part;           // this worker's share of A's block rows
  int32_t row_part_num;       // number of shares of A's block rows (>= 1)
  int32_t depth_part;         // share of A's block columns: always 0
  int32_t depth_part_num;     // number of depth shares: always 1
  void* workspace = nullptr;  // this worker's own kernel scratch, or null
  // What the product's workers hold in common (the same for all of them),
  // readied before any of them started and kept until all have ended, or
  // null (worker/product_share.h).
  product_share* share = nullptr;
};

// Walks the worker's share: for block rows I of its share, every block column
// K of A and every block column U of B, in that nesting and ascending, it calls
// call(A(I, K), B(K, U), C(I, U)).
template <class block_call>
void for_each_task_triple(const mul_task* task, block_call call) {
  const block_matrix* a = task->a;
  const block_matrix* b = task->b;
  block_matrix* c = task->c;
  const part_range rows =
      part_share(a->block_row_num, task->row_part, task->row_part_num);
  const part_range depth =
      part_share(a->block_col_num, task->depth_part, task->depth_part_num);
  for (int32_t I = rows.begin; I < rows.end; ++I) {
    for (int32_t K = depth.begin; K < depth.end; ++K) {
      const matrix_block* a_block = &a->blocks[I * a->block_col_num + K];
      for (int32_t U = 0; U < b->block_col_num; ++U) {
        call(a_block, &b->blocks[K * b->block_col_num + U],
             &c->blocks[I * c->block_col_num + U]);
      }
    }
  }
}

// One region of a worker's share, as the worker layer hands it to a kernel
// that runs whole regions: C(I, U) += sum over every K of A(I, K) x B(K, U)
// for block rows I in [row_begin, row_end) and block columns U in
// [col_begin, col_end), every element receiving its products as the
// kernel's multiply would give them. Of those block rows, only the rows of
// C (and of A) in [c_row_begin, c_row_end) (whole block rows when these
// are 0 and INT32_MAX; the strips schedule cuts finer).
struct work_region {
  const block_matrix* a;
  const block_matrix* b;
  block_matrix* c;
  int32_t row_begin, row_end;
  int32_t col_begin, col_end;
  int32_t c_row_begin = 0, c_row_end = INT32_MAX;
  // How many workers run at once (they share the last-level cache).
  int32_t workers;
  // This worker's own kernel scratch.
  void* workspace;
  // The packed B the product's workers share (worker/shared_pack.h), or
  // null: the kernel packs B in its workspace.
  const shared_pieces* shared_b;
  // With shared_b, in the first region of a worker's share only: before it
  // reads any piece the kernel packs, ahead of need, the pieces i (numbered
  // q cols + U) with i % pack_part_num == pack_part that nobody has claimed
  // (pack_shared_piece_ahead). 0: none.
  int32_t pack_part = 0, pack_part_num = 0;
};

// Runs the worker's share under `schedule` (auto resolved by
// resolve_work_schedule, from the bytes of the shared copy of `layout` and
// the last-level cache) as regions: rows, one region of the block rows
// part_share(block rows, row_part, row_part_num) by every block column;
// tiles, the rectangles of tile_share, ascending; strips, the rows
// strip_share(C's rows, layout.row_grain, row_part, row_part_num) by every
// block column, one region; guided, the runs of rows claim_guided_rows
// hands this worker from task->share (at least guided_least_grains of the
// copy's bytes), each by every block column, as it claims them (strips
// when the task has no share). Under tiles, strips and
// guided with `layout` worth sharing (chunks > 0) and more than one worker,
// every region reads the product's one packed copy of B: task->share's
// when the task has one (none when its holder had no room for it: each
// worker then packs its own), otherwise one made by the first worker to
// enter and given back by the last (enter_shared_pieces). The first region
// asks the kernel to pack the worker's share of the pieces ahead
// (pack_part). B must not change while any worker of the product runs.
template <class region_call>
void run_share_regions(const mul_task* task, work_schedule schedule,
                       shared_layout layout, region_call run) {
  const int32_t rows = task->a->block_row_num;
  const int32_t cols = task->b->block_col_num;
  const int32_t workers = task->row_part_num;
  const uint64_t copy_bytes = shared_copy_bytes(layout, cols);
  schedule = resolve_work_schedule(schedule, rows, workers, copy_bytes,
                                   shared_copy_cache_bytes());
  if (schedule == work_schedule::guided && task->share == nullptr)
    schedule = work_schedule::strips;
  work_region region{task->a,   task->b, task->c,         0,      0, 0, 0, 0,
                     INT32_MAX, workers, task->workspace, nullptr};
  // Whether this worker entered the registry's copy (and must leave it).
  bool entered = false;
  const auto share_b = [&] {
    if (workers <= 1 || layout.chunks == 0) return;
    if (task->share != nullptr) {
      const shared_pieces& held = task->share->pieces;
      if (held.floats != nullptr && held.piece_floats == layout.piece_floats &&
          held.cols == cols)
        region.shared_b = &held;
    } else {
      region.shared_b =
          enter_shared_pieces(task->a, task->b, task->c, workers, layout);
      entered = region.shared_b != nullptr;
    }
    if (region.shared_b != nullptr) {
      region.pack_part = task->row_part;
      region.pack_part_num = workers;
    }
  };
  const auto leave_b = [&] {
    if (entered) leave_shared_pieces(region.shared_b);
  };
  const auto run_region = [&] {
    run(static_cast<const work_region&>(region));
    region.pack_part = region.pack_part_num = 0;
  };
  if (schedule == work_schedule::tiles) {
    const part_range share = tile_share(rows, cols, task->row_part, workers);
    if (share.begin >= share.end) return;
    share_b();
    for_each_tile_rectangle(share, cols,
                            [&](int32_t row_begin, int32_t row_end,
                                int32_t col_begin, int32_t col_end) {
                              region.row_begin = row_begin;
                              region.row_end = row_end;
                              region.col_begin = col_begin;
                              region.col_end = col_end;
                              run_region();
                            });
    leave_b();
    return;
  }
  if (schedule == work_schedule::strips || schedule == work_schedule::guided) {
    if (rows < 1 || cols < 1) return;
    const int32_t edge = task->a->blocks[0].height;
    const int32_t height = task->a->height;
    if (edge < 1) return;
    region.col_end = cols;
    const auto run_rows = [&](part_range share) {
      region.row_begin = share.begin / edge;
      region.row_end = (share.end - 1) / edge + 1;
      region.c_row_begin = share.begin;
      region.c_row_end = share.end;
      run_region();
    };
    if (schedule == work_schedule::strips) {
      const part_range share =
          strip_share(height, layout.row_grain, task->row_part, workers);
      if (share.begin >= share.end) return;
      share_b();
      run_rows(share);
      leave_b();
      return;
    }
    share_b();
    const int32_t least =
        guided_least_grains(copy_bytes, shared_copy_cache_bytes());
    for (;;) {
      const part_range claim = claim_guided_rows(
          &task->share->claimed, height, layout.row_grain, workers, least);
      if (claim.begin >= claim.end) break;
      run_rows(claim);
    }
    leave_b();
    return;
  }
  const part_range share = part_share(rows, task->row_part, workers);
  if (share.begin >= share.end) return;
  region.row_begin = share.begin;
  region.row_end = share.end;
  region.col_end = cols;
  run(static_cast<const work_region&>(region));
}

// Whether a kernel policy runs whole regions itself (static
// run_region(const work_region&) and shared_b_layout(a, b), the cut of its
// packed B), ordering its work as it likes provided every element of C
// still receives its products as its multiply would give them.
template <class kernel, class = void>
struct runs_regions : std::false_type {};
template <class kernel>
struct runs_regions<kernel, std::void_t<decltype(&kernel::run_region)>>
    : std::true_type {};

// Readies *share for the workers' tasks tasks[0..task_num) of one product
// (the same a, b and c, row_part_num task_num) before any of them starts,
// for a kernel whose packed B is cut as `layout`: the packed copy of B when
// `schedule` resolves to one that shares it (made, or kept, by
// reserve_product_share), nothing claimed, and each task's share pointer.
inline void ready_product_share_as(product_share* share, mul_task* tasks,
                                   int32_t task_num, work_schedule schedule,
                                   shared_layout layout) {
  if (task_num < 1) return;
  const mul_task& t = tasks[0];
  const int32_t cols = t.b->block_col_num;
  const uint64_t copy_bytes = shared_copy_bytes(layout, cols);
  const work_schedule resolved =
      resolve_work_schedule(schedule, t.a->block_row_num, task_num, copy_bytes,
                            shared_copy_cache_bytes());
  if (copy_bytes > 0 && schedule_shares_b(resolved, task_num))
    reserve_product_share(share, layout, cols);
  reset_product_share(share, layout, cols);
  for (int32_t i = 0; i < task_num; ++i) tasks[i].share = share;
}

// The same for a kernel policy under the process's schedule
// (chosen_work_schedule) and the policy's cut of its packed B; policies
// that do not run regions share nothing (share pointers left null).
template <class kernel>
void ready_product_share(product_share* share, mul_task* tasks,
                         int32_t task_num) {
  if constexpr (runs_regions<kernel>::value) {
    if (task_num < 1) return;
    ready_product_share_as(share, tasks, task_num, chosen_work_schedule(),
                           kernel::shared_b_layout(tasks[0].a, tasks[0].b));
  } else {
    (void)share;
    (void)tasks;
    (void)task_num;
  }
}

// Runs the worker's share, calling kernel::multiply(A(I, K), B(K, U),
// C(I, U), task->workspace) in the order of for_each_task_triple; a policy
// that runs regions gets the share's regions under the process's schedule
// (chosen_work_schedule) instead.
template <class kernel>
void run_mul_task(const mul_task* task) {
  static_assert(check_block_kernel<kernel>(), "");
  if constexpr (runs_regions<kernel>::value) {
    run_share_regions(
        task, chosen_work_schedule(), kernel::shared_b_layout(task->a, task->b),
        [](const work_region& region) { kernel::run_region(region); });
    return;
  }
  void* workspace = task->workspace;
  for_each_task_triple(
      task, [workspace](const matrix_block* a_block,
                        const matrix_block* b_block, matrix_block* c_block) {
        kernel::multiply(a_block, b_block, c_block, workspace);
      });
}

// The policy's preparation as the programs run it, once before anything is
// loaded: for a policy that runs regions, first the schedule
// (choose_work_schedule, VANTOR_SCHEDULE), then kernel::prepare(). nullptr,
// or the first one-line reason the run cannot go on.
template <class kernel>
const char* prepare_kernel_policy() {
  static_assert(check_block_kernel<kernel>(), "");
  if constexpr (runs_regions<kernel>::value) {
    const char* refusal = choose_work_schedule();
    if (refusal != nullptr) return refusal;
  }
  return kernel::prepare();
}

// Thread entry: `arg` is the address of the worker's mul_task. Returns 0.
template <class kernel>
uint32_t mul_worker(void* arg) {
  run_mul_task<kernel>(static_cast<const mul_task*>(arg));
  return 0;
}
