// SPDX-License-Identifier: BSD-3-Clause
// vantor_split: the shared driver, store and schedule bound to the scalar
// kernel with double-precision multiply-adds.
#include "driver/driver.h"
#include "kernel_scalar/scalar_block_kernel.h"

int main(int argc, char** argv) {
  return benchmark_main<scalar_kernel>(argc, argv);
}
