// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/input_copies.h"

#include <mpi.h>

#include <cstring>
#include <vector>

#include "driver/steps.h"
#include "mpi/agreement.h"
#include "mpi/tile_reads.h"

// Pairs ranks across hosts and then has rank 0 compare what each pair read. The partner chosen
// here says whose parts a rank reads again, and compare_input_readings later uses that same number
// to find the checksums to match. Both functions are collective, so every rank must call them in
// the same order.
int choose_input_partner(int rank, int rank_num, failure* result) {
  char name[MPI_MAX_PROCESSOR_NAME] = {};
  int length = 0;
  MPI_Get_processor_name(name, &length);
  const uint64_t mine = checksum_bytes(checksum_start, name, strlen(name));
  std::vector<uint64_t> hosts(static_cast<size_t>(rank_num));
  int rc = gather_to_rank0(&mine, sizeof mine, hosts.data(), "the host names");
  if (rc == MPI_SUCCESS)
    rc = share_from_rank0(hosts.data(), hosts.size() * sizeof(uint64_t),
                          "the host names");
  if (rc != MPI_SUCCESS) {
    *result = {exit_no_resources,
               "cannot exchange the host names: " + mpi_error_text(rc)};
    return rank;
  }
  // With ranks 0 and 1 on one host and 2 on another, ranks 0 and 1 both pick 2, and 2 picks 0.
  for (int step = 1; step < rank_num; ++step) {
    const int q = (rank + step) % rank_num;
    if (hosts[static_cast<size_t>(q)] != mine) return q;
  }
  return (rank + 1) % rank_num;
}

failure compare_input_readings(
    int rank, int rank_num, const input_reading& mine,
    std::string (*difference)(const void* context, int m, int partner,
                              int reader, uint64_t own, uint64_t theirs),
    const void* context) {
  std::vector<input_reading> all(static_cast<size_t>(rank_num));
  const int rc =
      gather_to_rank0(&mine, sizeof mine, all.data(), "the input checksums");
  if (rc != MPI_SUCCESS)
    return {exit_no_resources,
            "cannot gather the input checksums: " + mpi_error_text(rc)};
  // Only rank 0 receives the gathered readings; elsewhere the array is still zeros.
  if (rank != 0) return {};
  for (int q = 0; q < rank_num; ++q) {
    const input_reading& r = all[static_cast<size_t>(q)];
    // A rank that is its own partner, as in a run of one, has nothing to compare.
    if (r.partner == q) continue;
    const input_reading& p = all[static_cast<size_t>(r.partner)];
    for (int m = 0; m < 3; ++m) {
      if (r.partners[m] == p.own[m]) continue;
      return {exit_bad_input,
              difference(context, m, r.partner, q, p.own[m], r.partners[m])};
    }
  }
  return {};
}
