// SPDX-License-Identifier: BSD-3-Clause
// A rank that joins the job and then never answers: what the other ranks see
// of a host whose link went down for good.
//
//   mpirun -np 2 vantor_mpi ... : -np 1 mpi_stall_rank
#include <mpi.h>
#include <unistd.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  for (;;) pause();
}
