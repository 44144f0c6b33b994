// SPDX-License-Identifier: BSD-3-Clause
// Prints one line per (kernel, shape, block width, worker count): a digest of
// the bits of the product that the kernel computes through the driver's timed
// window. Two trees built with different flags (the host-tuned one and the
// baseline) must print the same lines.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kernel_scalar/scalar_block_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "support/matrices.h"
#include "worker/mul_task.h"

namespace {

uint64_t fnv1a(const dense& m) {
  uint64_t h = 1469598103934665603ull;
  for (float x : m.v) {
    const uint32_t u = float_bits(x);
    for (int i = 0; i < 4; ++i) {
      h ^= (u >> (8 * i)) & 0xFFu;
      h *= 1099511628211ull;
    }
  }
  return h;
}

struct shape {
  int32_t rows, inner, cols;
};

}  // namespace

int main() {
  const shape shapes[] = {{1, 1, 1},    {4, 4, 4},    {7, 5, 3},
                          {13, 17, 11}, {36, 40, 44}, {70, 67, 69}};
  const kernel_binding kernels[] = {bind_kernel<scalar_kernel>("scalar"),
                                    bind_kernel<sse_kernel>("sse")};
  for (const kernel_binding& k : kernels) {
    for (const shape& s : shapes) {
      dense a = rounding_matrix(s.rows, s.inner, 21);
      const dense b = rounding_matrix(s.inner, s.cols, 22);
      // Subnormal, infinite and NaN elements where the shape allows.
      if (s.rows > 3 && s.inner > 3) {
        a.at(1, 2) = std::ldexp(1.0f, -140);
        a.at(2, 3) = INFINITY;
        a.at(3, 1) = NAN;
      }
      for (int32_t E : {1, 3, 4, 7, 64}) {
        for (int32_t threads : {1, 3}) {
          const dense c = blocked_product(a, b, E, threads, k);
          std::printf("%s %dx%dx%d E %d threads %d %016llx\n", k.name, s.rows,
                      s.inner, s.cols, E, threads,
                      static_cast<unsigned long long>(fnv1a(c)));
        }
      }
    }
  }
  return 0;
}
