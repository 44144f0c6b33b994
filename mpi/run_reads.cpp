// SPDX-License-Identifier: BSD-3-Clause
// The reading step of the distributed run: every rank's tiles of A, B and the
// reference, and the agreement that the copies of the inputs the ranks read
// are the same (mpi/distributed_run.h).
#include <cstring>

#include "mpi/distributed_run.h"
#include "platform/text.h"

namespace {

// The partner whose tiles this rank reads a second time: the next rank (in
// rank order, cyclically) on another host, or the next rank when every rank
// runs on this one. Hosts are told apart by their processor names.
int choose_partner(const distributed_run* run, failure* result) {
  char name[MPI_MAX_PROCESSOR_NAME] = {};
  int length = 0;
  MPI_Get_processor_name(name, &length);
  const uint64_t mine = checksum_bytes(checksum_start, name, strlen(name));
  std::vector<uint64_t> hosts(static_cast<size_t>(run->rank_num));
  int rc = gather_to_rank0(&mine, sizeof mine, hosts.data(), "the host names");
  if (rc == MPI_SUCCESS)
    rc = share_from_rank0(hosts.data(), hosts.size() * sizeof(uint64_t),
                          "the host names");
  if (rc != MPI_SUCCESS) {
    *result = {exit_no_resources,
               "cannot exchange the host names: " + mpi_error_text(rc)};
    return run->rank;
  }
  for (int step = 1; step < run->rank_num; ++step) {
    const int q = (run->rank + step) % run->rank_num;
    if (hosts[static_cast<size_t>(q)] != mine) return q;
  }
  return (run->rank + 1) % run->rank_num;
}

// What one rank tells rank 0 about its readings.
struct reading {
  int32_t partner;
  int32_t pad;
  uint64_t own[3];
  uint64_t partners[3];
};

// Rank 0 compares every rank's reading of its partner's tiles with the
// partner's own reading; a difference is rank 0's failure, status 3.
failure compare_copies(const distributed_run* run, const reading& mine) {
  std::vector<reading> all(static_cast<size_t>(run->rank_num));
  const int rc =
      gather_to_rank0(&mine, sizeof mine, all.data(), "the input checksums");
  if (rc != MPI_SUCCESS)
    return {exit_no_resources,
            "cannot gather the input checksums: " + mpi_error_text(rc)};
  if (run->rank != 0) return {};
  for (int q = 0; q < run->rank_num; ++q) {
    const reading& r = all[static_cast<size_t>(q)];
    if (r.partner == q) continue;
    const reading& p = all[static_cast<size_t>(r.partner)];
    for (int m = 0; m < 3; ++m) {
      if (r.partners[m] == p.own[m]) continue;
      const tile_extent t = tile_of(run, m, r.partner / run->grid.cols,
                                    r.partner % run->grid.cols);
      return {exit_bad_input,
              format_text("%s: rank %d and rank %d read different bytes at "
                          "rows %d to %d, columns %d to %d (checksums %016llx "
                          "and %016llx): the copies of the inputs differ",
                          run->names[m].c_str(), r.partner, q, t.row,
                          t.row + t.rows - 1, t.col, t.col + t.cols - 1,
                          static_cast<unsigned long long>(p.own[m]),
                          static_cast<unsigned long long>(r.partners[m]))};
    }
  }
  return {};
}

// Reads matrix `m`: this rank's tile into its storage, then its partner's
// tile for the checksum only. Returns the agreed status.
int read_matrix(distributed_run* run, int m, int partner, reading* mine) {
  const char* name = run->names[m].c_str();
  MPI_File file = MPI_FILE_NULL;
  const int rc = open_input(MPI_COMM_WORLD, name, &file);
  failure result;
  if (rc != MPI_SUCCESS)
    result = {exit_bad_input, format_text("%s: cannot open: %s", name,
                                          mpi_error_text(rc).c_str())};
  const int opened = agree(result);
  if (opened != exit_ok) return opened;
  const int32_t cols = run->grid.cols;
  int64_t pieces = 0;
  for (int q = 0; q < run->rank_num; ++q) {
    const int64_t n =
        tile_pieces(tile_of(run, m, q / cols, q % cols), run->staging_elements);
    if (n > pieces) pieces = n;
  }
  const int32_t width = m == 0   ? run->a_size.width
                        : m == 1 ? run->b_size.width
                                 : run->r_size.width;
  block_matrix* targets[3] = {&run->a.tile, &run->b.tile, run->r};
  std::string reason;
  mine->own[m] = mine->partners[m] = checksum_start;
  bool ok = read_tile(
      file, width, tile_of(run, m, run->grid_row, run->grid_col), targets[m],
      run->staging, run->staging_elements, pieces, &mine->own[m], &reason);
  if (partner != run->rank)
    ok &=
        read_tile(file, width, tile_of(run, m, partner / cols, partner % cols),
                  nullptr, run->staging, run->staging_elements, pieces,
                  &mine->partners[m], &reason);
  MPI_File_close(&file);
  if (!ok) result = {exit_bad_input, std::string(name) + ": " + reason};
  return agree(result);
}

}  // namespace

int read_tiles(distributed_run* run) {
  failure result;
  const int partner = choose_partner(run, &result);
  int status = agree(result);
  if (status != exit_ok) return status;
  reading mine{};
  mine.partner = partner;
  for (int m = 0; m < 3; ++m) {
    status = read_matrix(run, m, partner, &mine);
    if (status != exit_ok) return status;
  }
  return agree(compare_copies(run, mine));
}
