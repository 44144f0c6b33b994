// SPDX-License-Identifier: BSD-3-Clause
// vantor_reference_split (built with the tests): the shared driver, store and
// schedule bound to the plain double multiply-add loop, the bits of
// vantor_split.
#include "driver/driver.h"
#include "kernel_reference/reference_kernel.h"

int main(int argc, char** argv) {
  return benchmark_main<reference_split_kernel>(argc, argv);
}
