// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/tile_reads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "mpi/agreement.h"
#include "platform/text.h"

namespace {

// Copies `n` tile elements starting `at` elements after the tile's first
// element (rows `tile_width` wide) into the target's blocks, one run per
// block row segment.
void scatter_elements(const float* source, int64_t n, int64_t at,
                      int32_t tile_width, block_matrix* target) {
  if (n == 0 || target->block_col_num == 0) return;
  // With one block column (row) every column (row) lies in block 0, so block
  // 0's extent serves as the edge either way.
  const int32_t col_edge = target->blocks[0].width;
  const int32_t row_edge = target->blocks[0].height;
  while (n > 0) {
    const int32_t row = static_cast<int32_t>(at / tile_width);
    const int32_t col = static_cast<int32_t>(at % tile_width);
    const int32_t block_row = row / row_edge;
    const int32_t block_col = col / col_edge;
    matrix_block* block =
        &target->blocks[block_row * target->block_col_num + block_col];
    const int32_t in_col = col - block_col * col_edge;
    const int32_t in_row = row - block_row * row_edge;
    int64_t run = block->width - in_col;
    if (run > n) run = n;
    std::memcpy(
        block->data + static_cast<size_t>(in_row) * block->width + in_col,
        source, static_cast<size_t>(run) * sizeof(float));
    source += run;
    at += run;
    n -= run;
  }
}

// The view that shows `tile` of the file row after row (an empty tile: the
// plain view, of which nothing is read).
int set_tile_view(MPI_File file, int32_t file_width, tile_extent tile) {
  if (tile_elements(tile) == 0)
    return MPI_File_set_view(file, 0, MPI_FLOAT, MPI_FLOAT, "native",
                             MPI_INFO_NULL);
  MPI_Datatype rows;
  int rc = MPI_Type_vector(tile.rows, tile.cols, file_width, MPI_FLOAT, &rows);
  if (rc != MPI_SUCCESS) return rc;
  rc = MPI_Type_commit(&rows);
  const MPI_Offset first =
      8 + 4 * (MPI_Offset{tile.row} * file_width + tile.col);
  if (rc == MPI_SUCCESS)
    rc = MPI_File_set_view(file, first, MPI_FLOAT, rows, "native",
                           MPI_INFO_NULL);
  MPI_Type_free(&rows);
  return rc;
}

}  // namespace

int64_t tile_pieces(tile_extent t, int64_t staging_elements) {
  return (tile_elements(t) + staging_elements - 1) / staging_elements;
}

uint64_t checksum_bytes(uint64_t sum, const void* bytes, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    sum ^= p[i];
    sum *= 1099511628211ull;
  }
  return sum;
}

void prefer_node_local_files() {
  // The default shared file pointer choice ("lockedfile" across nodes)
  // creates a lock file beside the input on one rank and opens it on every
  // other, which fails where the folder is not shared.
  setenv("OMPI_MCA_sharedfp", "individual", 0);
  // Collective buffering has a few aggregator ranks read for all the others,
  // each from its own node's copy: every rank must read its own bytes, so
  // that the checksums compare the copies.
  setenv("OMPI_MCA_fcoll", "individual", 0);
}

int open_input(MPI_Comm comm, const char* path, MPI_File* file) {
  // The same for ROMIO, should it be the MPI-IO component in use.
  MPI_Info info;
  if (MPI_Info_create(&info) != MPI_SUCCESS) info = MPI_INFO_NULL;
  if (info != MPI_INFO_NULL) {
    MPI_Info_set(info, "romio_cb_read", "disable");
    MPI_Info_set(info, "romio_ds_read", "disable");
  }
  const int rc = MPI_File_open(comm, path, MPI_MODE_RDONLY, info, file);
  if (info != MPI_INFO_NULL) MPI_Info_free(&info);
  return rc;
}

bool read_tile(MPI_File file, int32_t file_width, tile_extent tile,
               block_matrix* target, float* staging, int64_t staging_elements,
               int64_t pieces, uint64_t* checksum, std::string* message) {
  const int64_t count = tile_elements(tile);
  bool ok = true;
  int rc = set_tile_view(file, file_width, tile);
  if (rc != MPI_SUCCESS) {
    *message = "cannot set the file view: " + mpi_error_text(rc);
    ok = false;
  }
  for (int64_t p = 0; p < pieces; ++p) {
    const int64_t at = p * staging_elements;
    int64_t n = count - at < staging_elements ? count - at : staging_elements;
    if (n < 0 || !ok) n = 0;
    MPI_Status read_status;
    rc = MPI_File_read_at_all(file, n > 0 ? at : 0, staging,
                              static_cast<int>(n), MPI_FLOAT, &read_status);
    if (!ok || n == 0) continue;
    int got = 0;
    if (rc == MPI_SUCCESS) MPI_Get_count(&read_status, MPI_FLOAT, &got);
    if (rc != MPI_SUCCESS || got != n) {
      *message = format_text("cannot read rows %d to %d, columns %d to %d: %s",
                             tile.row, tile.row + tile.rows - 1, tile.col,
                             tile.col + tile.cols - 1,
                             rc != MPI_SUCCESS ? mpi_error_text(rc).c_str()
                                               : "the file ended or failed");
      ok = false;
      continue;
    }
    *checksum = checksum_bytes(*checksum, staging,
                               static_cast<size_t>(n) * sizeof(float));
    if (target != nullptr) scatter_elements(staging, n, at, tile.cols, target);
  }
  return ok;
}
