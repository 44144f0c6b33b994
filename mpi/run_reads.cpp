// SPDX-License-Identifier: BSD-3-Clause
// The reading step of the distributed run: every rank's tiles of A, B and the
// reference, and the agreement that the copies of the inputs the ranks read
// are the same (mpi/distributed_run.h).
#include <cstring>

#include "mpi/distributed_run.h"
#include "mpi/input_copies.h"
#include "platform/text.h"

namespace {

// The reason rank 0 gives for a difference in input m (context: the run).
std::string tile_difference(const void* context, int m, int partner, int reader,
                            uint64_t own, uint64_t theirs) {
  const distributed_run* run = static_cast<const distributed_run*>(context);
  const tile_extent t =
      tile_of(run, m, partner / run->grid.cols, partner % run->grid.cols);
  return format_text(
      "%s: rank %d and rank %d read different bytes at rows %d to %d, "
      "columns %d to %d (checksums %016llx and %016llx): the copies of the "
      "inputs differ",
      run->names[m].c_str(), partner, reader, t.row, t.row + t.rows - 1, t.col,
      t.col + t.cols - 1, static_cast<unsigned long long>(own),
      static_cast<unsigned long long>(theirs));
}

// Reads matrix `m`: this rank's tile into its storage, then its partner's
// tile for the checksum only. Returns the agreed status.
int read_matrix(distributed_run* run, int m, int partner, input_reading* mine) {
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
  const int partner = choose_input_partner(run->rank, run->rank_num, &result);
  int status = agree(result);
  if (status != exit_ok) return status;
  input_reading mine{};
  mine.partner = partner;
  for (int m = 0; m < 3; ++m) {
    status = read_matrix(run, m, partner, &mine);
    if (status != exit_ok) return status;
  }
  return agree(compare_input_readings(run->rank, run->rank_num, mine,
                                      &tile_difference, run));
}
