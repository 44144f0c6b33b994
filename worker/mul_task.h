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
// What a kernel does with the blocks it is handed, and how it is bound to
// the schedule: worker/block_kernel.h.
#pragma once

#include <cstdint>

#include "matrix/block_matrix.h"
#include "worker/block_kernel.h"

struct mul_task {
  block_matrix* a;            // left operand, only read
  block_matrix* b;            // right operand, only read
  block_matrix* c;            // result, into which the products are added
  int32_t row_part;           // this worker's share of A's block rows
  int32_t row_part_num;       // number of shares of A's block rows (>= 1)
  int32_t depth_part;         // share of A's block columns: always 0
  int32_t depth_part_num;     // number of depth shares: always 1
  void* workspace = nullptr;  // this worker's own kernel scratch, or null
};

// A half-open range [begin, end) of block indices; empty when begin >= end.
struct part_range {
  int32_t begin;
  int32_t end;
};

// Share `part` of `count` items cut into `part_num` contiguous ceiling shares.
inline part_range part_share(int32_t count, int32_t part, int32_t part_num) {
  const int32_t chunk =
      static_cast<int32_t>((int64_t{count} + part_num - 1) / part_num);
  const int64_t begin = int64_t{part} * chunk;
  const int64_t end = begin + chunk;
  if (begin >= count) return part_range{count, count};
  return part_range{static_cast<int32_t>(begin),
                    static_cast<int32_t>(end < count ? end : count)};
}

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

// Whether a kernel policy also runs a worker's whole share itself (a static
// run_share(const mul_task*)), ordering its work as it likes provided every
// element of C still receives its products as its multiply would give them.
template <class kernel, class = void>
struct runs_whole_share : std::false_type {};
template <class kernel>
struct runs_whole_share<kernel, std::void_t<decltype(&kernel::run_share)>>
    : std::true_type {};

// Runs the worker's share, calling kernel::multiply(A(I, K), B(K, U),
// C(I, U), task->workspace) in the order of for_each_task_triple; a policy
// with run_share gets the task instead.
template <class kernel>
void run_mul_task(const mul_task* task) {
  static_assert(check_block_kernel<kernel>(), "");
  if constexpr (runs_whole_share<kernel>::value) {
    kernel::run_share(task);
    return;
  }
  void* workspace = task->workspace;
  for_each_task_triple(
      task, [workspace](const matrix_block* a_block,
                        const matrix_block* b_block, matrix_block* c_block) {
        kernel::multiply(a_block, b_block, c_block, workspace);
      });
}

// Thread entry: `arg` is the address of the worker's mul_task. Returns 0.
template <class kernel>
uint32_t mul_worker(void* arg) {
  run_mul_task<kernel>(static_cast<const mul_task*>(arg));
  return 0;
}
