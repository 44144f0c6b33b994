// SPDX-License-Identifier: BSD-3-Clause
// Whole products with each kernel policy, through the driver's own timed
// window and workspaces, against the reference kernel of the kernel's
// arithmetic over whole matrices (each one block), bit for bit: shapes that
// are and are not multiples of 4 and of the block width, widths from 1 to
// larger than the matrix, worker counts beyond the block rows and beyond 64.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "kernel_reference/reference_kernel.h"
#include "kernel_scalar/scalar_block_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "support/matrices.h"
#include "worker/mul_task.h"

namespace {

struct kernel_case {
  kernel_binding kernel;
  dense (*reference)(const dense&, const dense&);
  size_t program_alignment;  // what the kernel's header promises its program
};

void PrintTo(const kernel_case& k, std::ostream* out) { *out << k.kernel.name; }

// Every kernel policy of the build, the reference kernels among them (their
// blocked products equal their whole-matrix ones).
const kernel_case kernels[] = {
    {bind_kernel<scalar_kernel>("scalar"), &reference_split, 0},
    {bind_kernel<sse_kernel>("sse"), &reference_single, 32},
    {bind_kernel<micro_kernel>("micro"), &reference_single, 64},
    {bind_kernel<reference_split_kernel>("reference_split"), &reference_split,
     0},
    {bind_kernel<reference_single_kernel>("reference_single"),
     &reference_single, 0},
};

struct shape {
  int32_t rows, inner, cols;
};

const shape shapes[] = {{1, 1, 1},    {4, 4, 4},   {8, 12, 16},  {7, 5, 3},
                        {13, 17, 11}, {33, 9, 65}, {64, 64, 64}, {50, 1, 23},
                        {36, 40, 44}, {70, 67, 69}};

class Product : public ::testing::TestWithParam<kernel_case> {
 protected:
  dense product(const dense& a, const dense& b, int32_t E, int32_t threads) {
    return blocked_product(a, b, E, threads, GetParam().kernel);
  }
};

TEST_P(Product, BitIdenticalToPlainLoopForEveryWidthAndWorkerCount) {
  for (const shape& s : shapes) {
    const dense a = rounding_matrix(s.rows, s.inner, 11);
    const dense b = rounding_matrix(s.inner, s.cols, 12);
    const dense expected = GetParam().reference(a, b);
    for (int32_t E : {1, 3, 4, 7, 8, 12, 16, 36, 64, 100, 128}) {
      for (int32_t threads : {1, 2, 3, 65, 80, 130}) {
        std::string why;
        ASSERT_TRUE(same_bits(expected, product(a, b, E, threads), &why))
            << s.rows << "x" << s.inner << "x" << s.cols << " E " << E
            << " threads " << threads << ": " << why;
      }
    }
  }
}

// vantor_micro under every schedule VANTOR_SCHEDULE names, prepared as the
// program prepares it, through the driver's threads: the bits of the plain
// loop for every shape, width and worker count, among them counts that do
// and do not divide the block rows, and more workers than rows (auto takes
// guided for all of these small products: its claims race).
TEST(MicroSchedules, BitIdenticalUnderEveryScheduleAndWorkerCount) {
  const kernel_binding micro = bind_kernel<micro_kernel>("micro");
  for (const char* schedule : {"rows", "tiles", "strips", "guided", "auto"}) {
    setenv("VANTOR_SCHEDULE", schedule, 1);
    ASSERT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr) << schedule;
    for (const shape& s : shapes) {
      const dense a = rounding_matrix(s.rows, s.inner, 21);
      const dense b = rounding_matrix(s.inner, s.cols, 22);
      const dense expected = reference_single(a, b);
      for (int32_t E : {1, 4, 7, 16, 64})
        for (int32_t threads : {1, 2, 3, 4, 7, 15, 80}) {
          std::string why;
          ASSERT_TRUE(same_bits(expected,
                                blocked_product(a, b, E, threads, micro), &why))
              << schedule << " " << s.rows << "x" << s.inner << "x" << s.cols
              << " E " << E << " threads " << threads << ": " << why;
        }
    }
  }
  unsetenv("VANTOR_SCHEDULE");
  ASSERT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
}

// The driver holds the product's share for vantor_micro's workers before
// the window: every task points at it, with the packed copy of B made
// where the schedule shares one (tiles, strips, guided, and auto, guided
// for this small product) and none under rows or on one worker.
TEST(MicroSchedules, TheDriverHoldsTheCopyWhereTheScheduleSharesB) {
  const dense a = rounding_matrix(40, 48, 31), b = rounding_matrix(48, 36, 32);
  struct hold_case {
    const char* schedule;
    int32_t threads;
    bool copy;
  };
  for (const hold_case h :
       {hold_case{"tiles", 3, true}, hold_case{"strips", 3, true},
        hold_case{"guided", 3, true}, hold_case{"auto", 3, true},
        hold_case{"rows", 3, false}, hold_case{"auto", 1, false}}) {
    setenv("VANTOR_SCHEDULE", h.schedule, 1);
    ASSERT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
    benchmark_run run{};
    run.thread_num = h.threads;
    std::vector<mul_task> tasks(size_t(h.threads));
    run.tasks = tasks.data();
    run.a = to_blocked(a, 8, 64);
    run.b = to_blocked(b, 8, 64);
    run.c = to_blocked(dense(40, 36), 8, 64);
    for (int32_t i = 0; i < h.threads; ++i)
      tasks[size_t(i)] = mul_task{run.a, run.b, run.c, i, h.threads, 0, 1};
    ASSERT_FALSE(
        hold_product_share(&ready_product_share<micro_kernel>, &run).failed());
    ASSERT_NE(run.share, nullptr);
    for (const mul_task& t : tasks) EXPECT_EQ(t.share, run.share);
    EXPECT_EQ(run.share->pieces.floats != nullptr, h.copy)
        << h.schedule << " on " << h.threads;
    EXPECT_EQ(run.share->claimed.load(), 0);
    release_product_share(run.share);
    delete run.share;
    free_block_matrix(run.a);
    free_block_matrix(run.b);
    free_block_matrix(run.c);
  }
  unsetenv("VANTOR_SCHEDULE");
  ASSERT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
}

// The 1001 x 1001 case with width 7 in miniature: nothing is a multiple of 4.
TEST_P(Product, OddSizeWithOddWidth) {
  const dense a = rounding_matrix(101, 103, 13);
  const dense b = rounding_matrix(103, 97, 14);
  const dense expected = GetParam().reference(a, b);
  for (int32_t threads : {1, 5, 15}) {
    std::string why;
    EXPECT_TRUE(same_bits(expected, product(a, b, 7, threads), &why))
        << threads << ": " << why;
  }
}

// Depths that cancel to a few units in the last place of their partial sums:
// the order and rounding of every step shows in the result.
TEST_P(Product, CancellingDepthsInTheKernelsOwnOrder) {
  for (const shape& s : {shape{13, 24, 11}, shape{33, 40, 29}}) {
    const operand_pair p = cancelling_operands(s.rows, s.inner, s.cols, 5);
    const dense expected = GetParam().reference(p.a, p.b);
    for (int32_t E : {4, 7, 64}) {
      std::string why;
      EXPECT_TRUE(same_bits(expected, product(p.a, p.b, E, 3), &why))
          << s.rows << "x" << s.inner << "x" << s.cols << " E " << E << ": "
          << why;
    }
  }
}

TEST_P(Product, NanAndInfinityReachTheirRowsOnly) {
  dense a = rounding_matrix(20, 20, 15), b = rounding_matrix(20, 20, 16);
  a.at(3, 17) = NAN;
  a.at(11, 0) = -INFINITY;
  const dense expected = GetParam().reference(a, b);
  const dense c = product(a, b, 8, 3);
  std::string why;
  EXPECT_TRUE(same_bits(expected, c, &why)) << why;
  for (int32_t j = 0; j < 20; ++j) {
    EXPECT_TRUE(std::isnan(c.at(3, j)));
    EXPECT_TRUE(std::isinf(c.at(11, j)));
    EXPECT_TRUE(std::isfinite(c.at(12, j)));
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Product, ::testing::ValuesIn(kernels),
                         [](const auto& info) {
                           return std::string(info.param.kernel.name);
                         });

// Each policy's block alignment is the one its program documents: vantor_sse
// on 32-byte boundaries for its aligned tile moves, vantor_micro on whole
// cache lines, the others plain. No kernel asks for a workspace but micro,
// and only micro's preparation can refuse.
TEST(KernelPolicy, AlignmentWorkspaceAndPreparationOfEachKernel) {
  for (const kernel_case& k : kernels) {
    SCOPED_TRACE(k.kernel.name);
    EXPECT_EQ(k.kernel.block_alignment, k.program_alignment);
    const bool micro = std::string(k.kernel.name) == "micro";
    for (int32_t edge : {1, 7, 64, 1000})
      EXPECT_EQ(k.kernel.workspace_bytes(edge) > 0, micro) << edge;
    EXPECT_EQ(k.kernel.workspace_bytes(0), 0u);
    if (!micro) {
      EXPECT_EQ(k.kernel.prepare(), nullptr);
    }
  }
}

// The store of vantor_sse puts every block of every matrix on a 32-byte
// boundary, whatever the extents of the block.
TEST(AlignedStore, EveryBlockStartsOnA32ByteBoundary) {
  for (const shape& s : shapes) {
    for (int32_t E : {1, 3, 4, 7, 64}) {
      block_matrix* loaded =
          to_blocked(rounding_matrix(s.rows, s.cols, 17), E, 32);
      block_matrix* zero = nullptr;
      std::string message;
      ASSERT_EQ(new_zero_block_matrix(s.cols, s.rows, E, 32, &zero, &message),
                store_status::ok)
          << message;
      for (const block_matrix* m : {loaded, zero}) {
        for (int32_t i = 0; i < m->block_row_num * m->block_col_num; ++i)
          ASSERT_EQ(reinterpret_cast<uintptr_t>(m->blocks[i].data) % 32, 0u)
              << s.rows << "x" << s.cols << " E " << E << " block " << i;
      }
      free_block_matrix(loaded);
      free_block_matrix(zero);
    }
  }
}

}  // namespace
