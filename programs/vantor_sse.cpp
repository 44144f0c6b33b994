// SPDX-License-Identifier: BSD-3-Clause
// vantor_sse: the shared driver, store and schedule bound to the 4 x 4 tile
// kernel with single-precision vector arithmetic.
#include "driver/driver.h"
#include "kernel_sse/sse_tile_kernel.h"

int main(int argc, char** argv) {
  return benchmark_main<sse_kernel>(argc, argv);
}
