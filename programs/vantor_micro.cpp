// SPDX-License-Identifier: BSD-3-Clause
// vantor_micro: the shared driver, store and schedule bound to the register
// blocked micro kernel (the bits of vantor_sse), on blocks whose storage
// starts on a 64-byte boundary, each worker with its own packing workspace.
#include "driver/driver.h"
#include "kernel_micro/micro_kernel.h"

int main(int argc, char** argv) {
  return workspace_benchmark_main<micro_kernel>(argc, argv,
                                                /*block_alignment=*/64);
}
