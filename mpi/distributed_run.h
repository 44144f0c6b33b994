// SPDX-License-Identifier: BSD-3-Clause
// The distributed run of vantor_mpi: the same product as the block programs,
// on R processes (ranks) started by mpirun, thread_num workers in each.
//
//   mpirun [options] -np R vantor_mpi N thread_num each_block_width
//
// Distribution. The ranks form a process grid pr x pc (mpi/panels.h): rank
// (i, j) owns the tile of C and of the reference at block rows share i of pr
// and block columns share j of pc, A's tile at those block rows and depth
// share j of pc, and B's tile at depth share i of pr and those block columns.
// Every rank reads its tiles before the timed window (mpi/tile_reads.h), and
// also the tiles of a partner rank (the next rank on another host, or the
// next rank when all run on one): the checksums of the two readings must
// agree, so that inputs copied to each node are the same copies.
//
// Timed window. The depth is walked in panels, ascending. For panel p, the
// rank of grid row i that holds it sends its A panel to the rest of grid row
// i, and the rank of grid column j that holds it sends its B panel to the
// rest of grid column j (SUMMA); each rank's workers add A panel x B panel
// into its tile of C while the main thread moves panel p + 1. Every C block
// receives its products in ascending depth and, inside each block product,
// in the kernel's ascending k, exactly as in the block programs: C and the
// check do not depend on the grid, R, thread_num or the width's divisibility.
// Nothing is read from a file inside the window. It runs from an agreement
// that every rank reaches after its reads to one after every rank's last
// block product, both read on rank 0.
//
// Check: the sum of |C - R| in the order of one process (block row, block
// column, row, column), carried from rank to rank along each block row.
//
// Failures. Every step ends in an agreement (mpi/agreement.h): if any rank
// failed, the lowest such rank writes one line ("vantor_mpi: rank 2: ...")
// and every rank ends with that rank's status. A rank that hears nothing for
// the progress bound ends the job with exit_lost_contact.
#pragma once

#include <mpi.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "driver/steps.h"
#include "matrix/block_matrix.h"
#include "mpi/agreement.h"
#include "mpi/distribution.h"
#include "mpi/panels.h"
#include "mpi/tile_reads.h"
#include "platform/threads.h"
#include "worker/mul_task.h"

// The work of one worker for one panel: the schedule's own task over the
// panel pair (a: A panel, tile block rows x panel depth; b: B panel, panel
// depth x tile block columns; c: the rank's tile of C; its share of the
// tile's block rows by the workers' rule; the whole panel depth), one of the
// driver's task records (allocate_workers), and when it ended.
struct panel_task {
  mul_task* work;
  double finished;  // seconds (monotonic) when the worker ended
};

// Monotonic seconds.
double seconds_now();

// run_mul_task<kernel> on the task's panel pair. A policy that runs whole
// regions (micro_kernel::run_region, as vantor_mpi's) gets its share of the
// tile under the worker layer's schedule (block rows, or runs of C blocks
// under VANTOR_SCHEDULE=tiles) and runs them through its loop nest, each
// C block written by one worker with the panel's products in ascending k;
// any other walks the share's block rows I, ascending, the panel's depth
// blocks k ascending and every block column U ascending, calling
// kernel::multiply(A(I, k), B(k, U), C(I, U), workspace). Over the panels in
// order, every C block gets its products in ascending depth.
template <class kernel>
uint32_t panel_worker(void* arg) {
  panel_task* task = static_cast<panel_task*>(arg);
  run_mul_task<kernel>(task->work);
  task->finished = seconds_now();
  return 0;
}

// One operand's panels on this rank: its own tile (the panels it sends, in
// place) and two buffers for the panels it receives.
struct operand_panels {
  panel_shape shape;
  part_range depth;                   // the tile's depth blocks
  std::vector<unsigned char*> owned;  // per panel: its storage, or null
  std::vector<matrix_block> tile_records;
  block_matrix tile;  // the tile as one matrix, over `owned`
  unsigned char* received[2];
  std::vector<matrix_block> records[2];  // the panel in use, p % 2
  block_matrix view[2];
};

// Everything one rank holds for a run, allocated before the timed window.
struct distributed_run {
  const char* program;
  int rank;
  int rank_num;
  int32_t thread_num;
  int32_t each_block_width;
  header_view a_size, b_size, r_size;  // agreed by all ranks
  std::string names[3];                // aN, bN, cN .matrix
  process_grid grid;
  distribution cut;      // the grid's cut of this product (after the headers)
  int32_t grid_row;      // rank / pc
  int32_t grid_col;      // rank % pc
  part_range tile_rows;  // block rows of C, A and the reference
  part_range tile_cols;  // block columns of C, B and the reference
  block_matrix* c;       // this rank's tile of C, zero-filled
  block_matrix* r;       // this rank's tile of the reference
  std::vector<depth_panel> panels;
  operand_panels a;
  operand_panels b;
  float* staging;  // for the reads
  int64_t staging_elements;
  // The driver's records of the workers, numbered from 1 in messages as in
  // the block programs: thread_num tasks (with their workspaces) and thread
  // handles (allocate_workers, allocate_workspaces); no matrix of its own.
  benchmark_run workers;
  std::vector<panel_task> tasks;  // thread_num, over workers.tasks
  // How the kernel readies what a panel's workers share (the packed copy of
  // B, the guided schedule's counter) in workers.share, made in lay_out
  // with room for the largest panel; null when the kernel shares nothing.
  share_ready ready_share;
  bool phases;          // VANTOR_MPI_PHASES=1: per-rank times to standard error
  bool digest;          // VANTOR_DIGEST=1 (the same on every rank)
  double wait_seconds;  // main thread waiting with no work running
  double compute_seconds;  // workers running
  int64_t sent_bytes;
  int64_t received_bytes;
};

// Tile extents in elements of rank (row, col) of the grid for matrix `m`
// (0 A, 1 B, 2 C and the reference): run->cut.tile.
tile_extent tile_of(const distributed_run* run, int m, int32_t row,
                    int32_t col);

// The steps before the window, each agreed by every rank. `panel_bytes` is
// the size panels aim at (panel_target_bytes in the program).
failure check_settings(distributed_run* run, const run_arguments& args,
                       failure read, const char* (*prepare_kernel)());
int agree_on_headers(distributed_run* run, const std::string& n);
failure lay_out(distributed_run* run, size_t (*workspace_bytes)(int32_t),
                int64_t panel_bytes);
int read_tiles(distributed_run* run);

// Points every worker's task at panel p's A and B and readies the panel's
// share for them (ready_share), before any of them starts and after the
// previous panel's workers have all ended.
void point_workers_at_panel(distributed_run* run, size_t p);

// All steps before the window; false when the run does not go on, with
// *exit_status agreed by every rank (the usage text or the one line has been
// written).
bool prepare_distributed(int argc, char** argv, const char* (*prepare_kernel)(),
                         size_t (*workspace_bytes)(int32_t),
                         int64_t panel_bytes, distributed_run* run,
                         int* exit_status);

// The timed window (see above). `worker` is panel_worker<kernel>. Returns the
// agreed status; *elapsed_ms is rank 0's reading.
int run_panels_timed(distributed_run* run, thread_entry worker,
                     double* elapsed_ms);

// The check in one process's order; the whole sum on rank 0.
double grid_abs_diff(const distributed_run* run);

// The check and, on rank 0, the report; the phase times when asked. Returns
// the agreed status.
int finish_distributed(distributed_run* run, double elapsed_ms);

// Under mpirun on this host, whether mpirun's own standard output (where rank
// 0's output ends up) is a full device or a pipe that nobody reads: mpirun
// drops what it cannot write and would end with status 0.
bool launcher_output_failed();

// Before MPI starts: SIGPIPE ignored (a closed pipe is a failed write, status
// 6) and the MPI-IO choice for node copies.
void prepare_process();

// A whole rank of vantor_mpi bound to a kernel policy (prepare,
// workspace_bytes, multiply): MPI start, the run, MPI_Finalize. Returns the
// process's exit status, the same on every rank.
template <class kernel>
int distributed_main(int argc, char** argv) {
  prepare_process();
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) !=
      MPI_SUCCESS) {
    std::fprintf(stderr, "vantor_mpi: cannot start MPI\n");
    return exit_no_resources;
  }
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  static distributed_run run;  // reachable until the process ends
  run.ready_share =
      runs_regions<kernel>::value ? &ready_product_share<kernel> : nullptr;
  int ranks = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  // A single rank moves nothing: the whole depth is one panel, so that C is
  // walked once, as in the block programs.
  const int64_t panel_bytes = ranks == 1 ? INT64_MAX : panel_target_bytes;
  int status = exit_ok;
  if (prepare_distributed(argc, argv, &prepare_kernel_policy<kernel>,
                          &kernel::workspace_bytes, panel_bytes, &run,
                          &status)) {
    double elapsed_ms = 0.0;
    status = run_panels_timed(&run, &panel_worker<kernel>, &elapsed_ms);
    if (status == exit_ok) status = finish_distributed(&run, elapsed_ms);
  }
  MPI_Finalize();
  return status;
}
