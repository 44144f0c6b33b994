// SPDX-License-Identifier: BSD-3-Clause
// vantor_mpi: the distributed run on Open MPI ranks, bound to the register
// blocked micro kernel (the bits of vantor_sse) through its kernel policy:
// each worker of each rank has its own packing workspace.
#include "kernel_micro/micro_kernel.h"
#include "mpi/distributed_run.h"

int main(int argc, char** argv) {
  return distributed_main<micro_kernel>(argc, argv);
}
