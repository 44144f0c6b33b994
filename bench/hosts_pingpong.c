// SPDX-License-Identifier: BSD-3-Clause
// Ping-pong between ranks 0 and 1 for the alpha-beta figures of a link:
// for each message size, the median half round trip over many rounds.
// Prints "bytes seconds" lines; bench/hosts_pingpong.sh fits them.
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int compare_doubles(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const long largest = argc > 1 ? atol(argv[1]) : 8L << 20;
  char *buffer = calloc((size_t)largest, 1);
  double halves[64];
  for (long bytes = 8; bytes <= largest; bytes *= 4) {
    int rounds = bytes <= (64L << 10) ? 64 : 9;
    for (int r = -2; r < rounds; ++r) {
      MPI_Barrier(MPI_COMM_WORLD);
      double start = MPI_Wtime();
      if (rank == 0) {
        MPI_Send(buffer, (int)bytes, MPI_BYTE, 1, 0, MPI_COMM_WORLD);
        MPI_Recv(buffer, (int)bytes, MPI_BYTE, 1, 0, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
      } else if (rank == 1) {
        MPI_Recv(buffer, (int)bytes, MPI_BYTE, 0, 0, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        MPI_Send(buffer, (int)bytes, MPI_BYTE, 0, 0, MPI_COMM_WORLD);
      }
      if (r >= 0) halves[r] = (MPI_Wtime() - start) / 2;
    }
    qsort(halves, (size_t)rounds, sizeof halves[0], compare_doubles);
    if (rank == 0) printf("%ld %.9f\n", bytes, halves[rounds / 2]);
  }
  free(buffer);
  MPI_Finalize();
  return 0;
}
