// SPDX-License-Identifier: BSD-3-Clause
// vantor_reference_single (built with the tests): the shared driver, store
// and schedule bound to the plain single-precision loop, the bits of
// vantor_sse and vantor_micro.
#include "driver/driver.h"
#include "kernel_reference/reference_kernel.h"

int main(int argc, char** argv) {
  return benchmark_main<reference_single_kernel>(argc, argv);
}
