// SPDX-License-Identifier: BSD-3-Clause
// vantor_sse: the shared driver, store and schedule bound to the 4 x 4 tile
// kernel with single-precision vector arithmetic, on blocks whose storage
// starts on a 32-byte boundary.
#include "driver/driver.h"
#include "kernel_sse/sse_tile_kernel.h"

int main(int argc, char** argv) {
  return block_benchmark_main<sse_tile_kernel>(argc, argv,
                                               /*block_alignment=*/32);
}
