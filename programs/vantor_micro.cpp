// SPDX-License-Identifier: BSD-3-Clause
// vantor_micro: the shared driver, store and schedule bound to the register
// blocked micro kernel (the bits of vantor_sse), each worker with its own
// packing workspace.
#include "driver/driver.h"
#include "kernel_micro/micro_kernel.h"

int main(int argc, char** argv) {
  return benchmark_main<micro_kernel>(argc, argv);
}
