// SPDX-License-Identifier: BSD-3-Clause
// The distributed run of vantor_mpi: the same product as the block programs,
// on R processes (ranks) started by mpirun, thread_num workers in each.
//
//   mpirun [options] -np R vantor_mpi N thread_num each_block_width
//
// Distribution. Rank r holds share r of A's block rows under the workers'
// ceiling rule (part_share(block_row_num, r, R)), and the same rows of C and
// of the reference; its workers split that share the same way. Each rank
// reads only its rows of A and of the reference, with collective MPI-IO reads
// at explicit offsets in pieces below 2 GiB. A rank whose share is empty holds
// nothing and still takes part in every collective step.
//
// B is streamed in depth panels of whole block rows (panel_depth). Rank 0
// reads the panels from bN.matrix and broadcasts each one panel ahead of its
// use: while the workers multiply panel p into C, the main thread reads and
// broadcasts panel p + 1 into the other of two panel buffers. A rank therefore
// holds its share of A, C and the reference plus two panels of B. Every C block
// receives its products in ascending K and, inside each block product, in the
// kernel's ascending k, exactly as in the block programs: C and the check
// result do not depend on R, thread_num or the block width's divisibility.
//
// Timed window: from a barrier after every rank has loaded its rows, allocated
// C and read panel 0, to a closing barrier after the last block product of
// every rank; the time is read on rank 0. The broadcasts of B and rank 0's
// reads of panels 1 and on lie inside the window.
//
// Check: the sum of |C - R| in block order, continued rank to rank (rank r
// starts from rank r - 1's partial sum), so that it equals one process's.
//
// Failures. Every step that can fail ends in a collective that all ranks
// reach, where the ranks agree on the outcome: if any rank failed, the lowest
// such rank writes one line to standard error ("vantor_mpi: rank 2: ...")
// and every rank ends with that rank's status (run_exit). MPI_Abort is never
// called on these paths.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driver/driver.h"
#include "matrix/block_matrix.h"
#include "platform/threads.h"
#include "worker/mul_task.h"

// How one rank's block rows sit in the whole matrix.
struct rank_rows {
  part_range blocks;  // block rows [begin, end) of A, C and the reference
  int32_t row_begin;  // element rows [row_begin, row_end)
  int32_t row_end;
};

// Share `rank` of `rank_num` for a matrix of `height` rows cut with edge E.
rank_rows rank_share(int32_t height, int32_t each_block_width, int32_t rank,
                     int32_t rank_num);

// The agreement at the end of a fallible step: every rank passes its status
// (exit_ok or a run_exit) and, when it failed, a message. Returns exit_ok on
// every rank when all passed; otherwise the lowest failing rank has written
// "<program>: rank <r>: <message>" to standard error and every rank returns
// its status. Collective over `comm`.
int agree_on_status(MPI_Comm comm, const char* program, int status,
                    const std::string& message);

// The check continued rank to rank over `comm` in rank order: rank 0 starts
// from +0.0, each rank continues the previous rank's sum over its own rows.
// Returns the whole sum on rank 0 (and the rank's partial sum elsewhere).
double chained_abs_diff(MPI_Comm comm, const block_matrix* computed,
                        const block_matrix* reference);

// Largest number of elements one MPI call moves: 2^28 floats (1 GiB), below
// the 2 GiB that an int count of bytes can address.
constexpr int64_t max_piece_elements = int64_t{1} << 28;

// Reads file elements [first, first + count) of a row-major .matrix file of
// `file_width` columns (element e sits at byte 8 + 4 * e) into `target`, whose
// element (0, 0) is file element `first` and whose rows are `file_width`
// wide. Uses `staging` (staging_elements floats) in pieces of at most
// staging_elements. Collective: every rank of the file's communicator calls
// it, the ranks with fewer pieces pass empty reads until the longest is done.
// Returns false with *message on a short or failed read (the rank still makes
// all its calls).
bool read_rows_collective(MPI_File file, MPI_Comm comm, int32_t file_width,
                          int64_t first, int64_t count, block_matrix* target,
                          float* staging, int64_t staging_elements,
                          std::string* message);

// The same read by one process alone (MPI_File_read_at).
bool read_rows_independent(MPI_File file, int32_t file_width, int64_t first,
                           int64_t count, block_matrix* target, float* staging,
                           int64_t staging_elements, std::string* message);

// Broadcasts `bytes` bytes from `root` in pieces below 2 GiB, waiting for
// each piece without keeping a core busy.
int broadcast_bytes(void* data, size_t bytes, int root, MPI_Comm comm);

// One depth panel of B: block rows [first_block_row, first_block_row +
// view.block_row_num) of B as a matrix over one contiguous buffer, each block
// starting on a 64-byte boundary in a slot of E rows, so that every panel of
// a run has the same layout and a broadcast moves it as bytes.
struct b_panel {
  block_matrix view;  // B's width and block columns, up to `depth` block rows
  int32_t first_block_row;
  int32_t depth;  // block rows the storage holds
  unsigned char* storage;
  size_t storage_bytes;
};

// Panels hold this many bytes of B or one block row, whichever is more: deep
// enough that C is not walked once per block row of B (one block row per
// panel was the slowest in trials at N 4096, width 128), small enough that the
// first panel, which no work hides, is short (4 MiB was faster than 1, 8 and
// 16 MiB there).
constexpr int64_t panel_target_bytes = int64_t{4} << 20;

// Block rows per panel for B `width` wide with `block_rows` block rows of E:
// max(1, panel_bytes / (4 * E * width)), at most block_rows.
int32_t panel_depth(int32_t width, int32_t each_block_width, int32_t block_rows,
                    int64_t panel_bytes);

// Allocates a panel of `depth` block rows of E over `width` columns. False
// when the storage cannot be allocated.
bool allocate_panel(int32_t width, int32_t each_block_width, int32_t depth,
                    b_panel* panel);

// Points the panel at B's block rows [first, first + count), count <= depth,
// of a B `height` rows high: sets the view's block rows and block heights.
void set_panel_rows(b_panel* panel, int32_t height, int32_t each_block_width,
                    int32_t first, int32_t count);

// The work of one worker for one panel: block rows `rows` of the rank's C
// (local indices) against the panel's block rows.
struct panel_task {
  const block_matrix* a;  // the rank's rows of A
  const b_panel* panel;   // the current panel of B
  block_matrix* c;        // the rank's rows of C
  part_range rows;        // this worker's local block rows
  void* workspace;        // kernel scratch (nullptr when none)
};

// For block rows I of the task's share, ascending, the panel's block rows K
// ascending and every block column U ascending:
// kernel::multiply(A(I, K), B(K, U), C(I, U), workspace). Over the panels in
// order, every C block gets its products in ascending K.
template <class kernel>
uint32_t panel_worker(void* arg) {
  const panel_task* task = static_cast<const panel_task*>(arg);
  const block_matrix* a = task->a;
  const block_matrix* b = &task->panel->view;
  const int32_t first = task->panel->first_block_row;
  block_matrix* c = task->c;
  for (int32_t I = task->rows.begin; I < task->rows.end; ++I) {
    for (int32_t k = 0; k < b->block_row_num; ++k) {
      const matrix_block* a_block =
          &a->blocks[I * a->block_col_num + first + k];
      const matrix_block* b_row = &b->blocks[k * b->block_col_num];
      for (int32_t U = 0; U < b->block_col_num; ++U)
        kernel::multiply(a_block, &b_row[U],
                         &c->blocks[I * c->block_col_num + U], task->workspace);
    }
  }
  return 0;
}

// Everything one rank holds for a run, allocated before the timed window.
struct distributed_run {
  const char* program;
  int rank;
  int rank_num;
  int32_t thread_num;
  int32_t each_block_width;
  int32_t a_width;  // whole matrices' sizes, agreed by all ranks
  int32_t a_height;
  int32_t b_width;
  int32_t b_height;
  rank_rows rows;       // this rank's rows
  block_matrix* a;      // this rank's rows of A
  block_matrix* r;      // this rank's rows of the reference
  block_matrix* c;      // this rank's rows of C, zero-filled
  int32_t panel_depth;  // block rows of B per panel
  b_panel panels[2];    // panel p in panels[p % 2]
  MPI_File b_file;      // rank 0: bN.matrix (MPI_FILE_NULL elsewhere)
  std::string b_name;   // bN.matrix, for messages
  float* staging;       // rank 0: for reading B's panels
  int64_t staging_elements;
  panel_task* tasks;  // thread_num records
  thread_handle* handles;
  void** workspaces;  // thread_num entries
};

// Steps before the window on every rank: arguments, the kernel's preparation,
// the headers (read once, agreed), the rows of A and the reference, C, the
// panels, panel 0, the task records and workspaces. `prepare_kernel` is the
// kernel policy's prepare(); `workspace_bytes` its workspace size for E;
// `panel_bytes` the size panels aim at (panel_target_bytes in the program).
// Returns false when the run does not go on; *exit_status is then agreed by
// every rank (the usage text or the one line has been written).
bool prepare_distributed(int argc, char** argv, const char* (*prepare_kernel)(),
                         size_t (*workspace_bytes)(int32_t),
                         int64_t panel_bytes, distributed_run* run,
                         int* exit_status);

// The timed window: barrier, panel 0 broadcast, then for every panel p the
// workers on p while panel p + 1 is read (rank 0) and broadcast, closing
// barrier. `worker` is panel_worker<kernel>. Returns the agreed status;
// *elapsed_ms is rank 0's reading.
int run_panels_timed(distributed_run* run, thread_entry worker,
                     double* elapsed_ms);

// The chained check and, on rank 0, the report; returns the agreed status.
int finish_distributed(distributed_run* run, double elapsed_ms);

// A whole rank of vantor_mpi bound to a kernel policy (prepare,
// workspace_bytes, multiply): MPI start, the run, MPI_Finalize. Returns the
// process's exit status, the same on every rank.
template <class kernel>
int distributed_main(int argc, char** argv) {
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) !=
      MPI_SUCCESS) {
    std::fprintf(stderr, "vantor_mpi: cannot start MPI\n");
    return exit_no_resources;
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  static distributed_run run;  // reachable until the process ends
  int status = exit_ok;
  if (prepare_distributed(argc, argv, &kernel::prepare,
                          &kernel::workspace_bytes, panel_target_bytes, &run,
                          &status)) {
    double elapsed_ms = 0.0;
    status = run_panels_timed(&run, &panel_worker<kernel>, &elapsed_ms);
    if (status == exit_ok) status = finish_distributed(&run, elapsed_ms);
  }
  if (run.b_file != MPI_FILE_NULL) MPI_File_close(&run.b_file);
  MPI_Finalize();
  return status;
}
