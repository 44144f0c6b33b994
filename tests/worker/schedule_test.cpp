// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "support/matrices.h"
#include "worker/mul_task.h"

namespace {

// Checks how block rows are divided among workers and which kernel calls a worker makes for its
// part. The share tests call part_share directly, first against a table worked by hand and then
// over many counts. The later tests run mul_worker with a kernel that multiplies nothing and only
// records its three block pointers in calls, so call order can be compared with block addresses in
// the operands. Because calls is global, it is cleared before each run.
TEST(Schedule, ShareTable) {
  struct row {
    int32_t blocks, workers;
    std::vector<std::pair<int32_t, int32_t>> shares;  // [begin, end)
  };
  // A share is the block count divided by the workers, rounded up, and its bounds stop at the
  // count. For 10 blocks and 4 workers that is 3, so the last worker gets just [9, 10); for 3
  // blocks and 8 workers it is 1, and workers from 3 on get the empty [3, 3).
  const std::vector<row> table = {
      {10, 1, {{0, 10}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {10, 6, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 10}}},
      {5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
      {3, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}},
      {0, 4, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
  };
  for (const row& t : table)
    for (int32_t p = 0; p < t.workers; ++p) {
      part_range s = part_share(t.blocks, p, t.workers);
      EXPECT_EQ(std::make_pair(s.begin, s.end), t.shares[p])
          << t.blocks << " blocks, " << t.workers << " workers, share " << p;
    }
}

// Every block row belongs to exactly one share, shares come in worker order,
// and for huge counts nothing overflows.
TEST(Schedule, SharesCoverEveryRowOnce) {
  for (int32_t blocks = 0; blocks <= 40; ++blocks)
    for (int32_t workers : {1, 2, 3, 7, 13, 40, 41, 100}) {
      int32_t next = 0;
      for (int32_t p = 0; p < workers; ++p) {
        part_range s = part_share(blocks, p, workers);
        // Empty shares may sit anywhere; only shares with rows have to join up without gap or
        // overlap.
        if (s.begin >= s.end) continue;
        ASSERT_EQ(s.begin, next) << blocks << "/" << workers << " share " << p;
        next = s.end;
      }
      ASSERT_EQ(next, blocks) << blocks << "/" << workers;
    }
  // The share is 21475 rows, so the last one begins at 21475 x 99999 = 2147478525. Its unclamped
  // end, 2147500000, is above INT32_MAX and must not be computed in 32 bits.
  part_range last = part_share(INT32_MAX, 99999, 100000);
  EXPECT_EQ(last.end, INT32_MAX);
  EXPECT_LT(last.begin, last.end);
}

std::vector<
    std::tuple<const matrix_block*, const matrix_block*, const matrix_block*>>
    calls;

void record_call(const matrix_block* a, const matrix_block* b,
                 matrix_block* c) {
  calls.emplace_back(a, b, c);
}
using recording_kernel = stateless_block_kernel<&record_call, 0>;

TEST(Schedule, KernelCallOrderIsIKU) {
  // A: 3 block rows x 2 block columns; B: 2 x 2; C: 3 x 2 (E = 2).
  block_matrix* a = to_blocked(dense(6, 4), 2);
  block_matrix* b = to_blocked(dense(4, 4), 2);
  block_matrix* c = to_blocked(dense(6, 4), 2);
  mul_task task{a, b, c, 0, 1, 0, 1};
  calls.clear();
  EXPECT_EQ(mul_worker<recording_kernel>(&task), 0u);
  ASSERT_EQ(calls.size(), 12u);
  size_t n = 0;
  for (int I = 0; I < 3; ++I)
    for (int K = 0; K < 2; ++K)
      for (int U = 0; U < 2; ++U, ++n) {
        // Blocks are stored row by row with 2 block columns, hence I * 2 + K. With U innermost,
        // one A block meets a whole block row of B before K moves on.
        EXPECT_EQ(std::get<0>(calls[n]), &a->blocks[I * 2 + K]) << n;
        EXPECT_EQ(std::get<1>(calls[n]), &b->blocks[K * 2 + U]) << n;
        EXPECT_EQ(std::get<2>(calls[n]), &c->blocks[I * 2 + U]) << n;
      }

  // Worker 1 of 2 takes block rows 2 only; worker 5 of 8 gets nothing.
  calls.clear();
  // 3 rows for 2 workers make a share of 2, so worker 1 is left with [2, 3): 1 x 2 x 2 = 4 calls.
  task.row_part = 1;
  task.row_part_num = 2;
  mul_worker<recording_kernel>(&task);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(std::get<2>(calls[0]), &c->blocks[2 * 2 + 0]);
  calls.clear();
  task.row_part = 5;
  task.row_part_num = 8;
  mul_worker<recording_kernel>(&task);
  EXPECT_TRUE(calls.empty());
  for (block_matrix* m : {a, b, c}) free_block_matrix(m);
}

TEST(Schedule, EmptyOperandsMakeNoCall) {
  struct shape {
    int32_t a_rows, a_cols, b_cols;
  };
  // The zero is in turn the rows of A, the inner dimension and the columns of B. In the second
  // shape C is 3 x 3 and has blocks, yet there is nothing to add to them.
  for (shape s : {shape{0, 3, 3}, shape{3, 0, 3}, shape{3, 3, 0}}) {
    block_matrix* a = to_blocked(dense(s.a_rows, s.a_cols), 2);
    block_matrix* b = to_blocked(dense(s.a_cols, s.b_cols), 2);
    block_matrix* c = to_blocked(dense(s.a_rows, s.b_cols), 2);
    mul_task task{a, b, c, 0, 1, 0, 1};
    calls.clear();
    mul_worker<recording_kernel>(&task);
    EXPECT_TRUE(calls.empty())
        << s.a_rows << "x" << s.a_cols << "x" << s.b_cols;
    for (block_matrix* m : {a, b, c}) free_block_matrix(m);
  }
  // One block each: exactly one call, with block 0 of each matrix.
  block_matrix* a = to_blocked(dense(3, 3), 8);
  // One matrix can serve as all three operands because the kernel never touches the data; it is
  // then freed once.
  mul_task task{a, a, a, 0, 1, 0, 1};
  calls.clear();
  mul_worker<recording_kernel>(&task);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<0>(calls[0]), &a->blocks[0]);
  free_block_matrix(a);
}

}  // namespace
