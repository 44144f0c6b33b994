// The blocked, threaded product against a plain loop over whole matrices in the
// same arithmetic, bit for bit, for shapes that do not divide into blocks,
// widths from 1 to larger than the matrix, and worker counts beyond the
// block rows and beyond 64.
#include <gtest/gtest.h>

#include "kernel_scalar/scalar_block_kernel.h"
#include "test_support.h"
#include "worker/mul_task.h"

namespace {

struct shape {
  int32_t rows, inner, cols;
};

const shape shapes[] = {{1, 1, 1},  {7, 5, 3},   {13, 17, 11},
                        {33, 9, 65}, {64, 64, 64}, {50, 1, 23}};

TEST(ScalarProduct, BitIdenticalToPlainLoopForEveryWidthAndWorkerCount) {
  for (const shape& s : shapes) {
    const dense a = rounding_matrix(s.rows, s.inner, 11);
    const dense b = rounding_matrix(s.inner, s.cols, 12);
    const dense expected = reference_split(a, b);
    for (int32_t E : {1, 3, 4, 8, 16, 100}) {
      for (int32_t threads : {1, 2, 3, 65, 130}) {
        dense c = blocked_product(a, b, E, threads,
                                  &mul_worker<scalar_block_kernel>, 0);
        std::string why;
        ASSERT_TRUE(same_bits(expected, c, &why))
            << s.rows << "x" << s.inner << "x" << s.cols << " E " << E
            << " threads " << threads << ": " << why;
      }
    }
  }
}

}  // namespace
