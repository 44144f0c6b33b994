// SPDX-License-Identifier: BSD-3-Clause
// The check and the report of the distributed run (mpi/distributed_run.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "driver/digest.h"
#include "mpi/distributed_run.h"
#include "platform/text.h"

namespace {

constexpr int tag_check = 203;

// One block row of a tile as a matrix of its own.
block_matrix block_row(const block_matrix* m, int32_t I) {
  // The result borrows the tile's block records instead of copying them, so it is valid only while
  // the tile is. Its height comes from the row's first block, because the last block row may be
  // shorter than the width. `I` counts from the tile's own first row, and the tile needs at least
  // one block column.
  return block_matrix{m->width, m->blocks[I * m->block_col_num].height,
                      m->block_col_num, 1, &m->blocks[I * m->block_col_num]};
}

// Moves the running sum from rank `from` to rank `to` (bounded).
void pass_sum(int from, int to, int me, double* sum) {
  // Every rank makes the same sequence of calls, and those that are neither end return here. One
  // rank following itself needs no message.
  if (from == to || (me != from && me != to)) return;
  request_set set;
  if (me == from)
    post_send(sum, sizeof *sum, to, tag_check, &set);
  else
    post_receive(sum, sizeof *sum, from, tag_check, &set);
  wait_bounded(&set, "the check's running sum");
}

}  // namespace

// Collective: one running sum visits the block rows from top to bottom and, within each, the grid
// columns from left to right, so the order of the additions between tiles is fixed. With two block
// rows on a 2x2 grid, one per grid row, it travels 0, 1, 2, 3 and back to 0. Only rank 0 returns
// the total; the others return whatever they last held.
double grid_abs_diff(const distributed_run* run) {
  const distribution& cut = run->cut;
  const int32_t block_rows = cut.row_blocks();
  const int32_t block_cols = cut.col_blocks();
  double sum = 0.0;
  int holder = 0;  // the rank that holds the running sum
  for (int32_t I = 0; I < block_rows && block_cols > 0; ++I) {
    const int32_t i = cut.grid_row_of(I);
    for (int32_t j = 0; j < run->grid.cols; ++j) {
      const part_range cols = cut.tile_cols(j);
      if (cols.begin >= cols.end) continue;
      const int next = i * run->grid.cols + j;
      pass_sum(holder, next, run->rank, &sum);
      // Updated on ranks that take no part as well, so that all of them name the same sender for
      // the next hop.
      holder = next;
      if (next != run->rank) continue;
      const int32_t local = I - run->tile_rows.begin;
      const block_matrix c = block_row(run->c, local);
      const block_matrix r = block_row(run->r, local);
      sum = continue_abs_diff(sum, &c, &r);
    }
  }
  pass_sum(holder, 0, run->rank, &sum);
  return sum;
}

// A rank's own write can succeed into the launcher's pipe while the launcher's output is lost, so
// this inspects the launcher's descriptor 1 through /proc. Whatever cannot be determined counts as
// not failed.
bool launcher_output_failed() {
  if (std::getenv("OMPI_COMM_WORLD_RANK") == nullptr) return false;
  const pid_t parent = getppid();
  char comm[64] = {};
  std::ifstream(format_text("/proc/%d/comm", parent))
      .getline(comm, sizeof comm);
  if (std::strcmp(comm, "mpirun") != 0 && std::strcmp(comm, "mpiexec") != 0 &&
      std::strcmp(comm, "orterun") != 0)
    return false;
  const std::string out = format_text("/proc/%d/fd/1", parent);
  struct stat target;
  struct stat full;
  if (stat(out.c_str(), &target) != 0) return false;
  if (S_ISCHR(target.st_mode))
    return stat("/dev/full", &full) == 0 && S_ISCHR(full.st_mode) &&
           target.st_rdev == full.st_rdev;
  if (!S_ISFIFO(target.st_mode)) return false;
  // A pipe without a reader: opening its write end without blocking fails
  // with ENXIO, or poll reports an error on it.
  const int fd = open(out.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // Only ENXIO proves that no reader is left; another error, such as a denied permission, says
  // nothing about the pipe.
  if (fd < 0) return errno == ENXIO;
  pollfd p{fd, POLLOUT, 0};
  const bool broken = poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
  close(fd);
  return broken;
}

int finish_distributed(distributed_run* run, double elapsed_ms) {
  const double sum = grid_abs_diff(run);
  if (run->phases)
    std::fprintf(stderr,
                 "%s: rank %d: grid %dx%d at (%d, %d): waited %.6f s for "
                 "panels, computed %.6f s, sent %lld bytes, received %lld "
                 "bytes\n",
                 run->program, run->rank, run->grid.rows, run->grid.cols,
                 run->grid_row, run->grid_col, run->wait_seconds,
                 run->compute_seconds, static_cast<long long>(run->sent_bytes),
                 static_cast<long long>(run->received_bytes));
  // The digest: each rank's part of its tile, added up on rank 0.
  uint64_t digest = 0;
  failure result;
  if (run->digest) {
    const tile_extent t = tile_of(run, 2, run->grid_row, run->grid_col);
    result = sum_digest_parts(matrix_digest(run->c, t.row, t.col),
                              run->rank_num, &digest);
  }
  // The launcher is checked after the report is written, and rank 0's result then becomes every
  // rank's status through agree.
  if (run->rank == 0 && !result.failed()) {
    result = write_run_report(sum, elapsed_ms, run->digest ? &digest : nullptr);
    if (!result.failed() && launcher_output_failed())
      result = failure{exit_output_failed,
                       "cannot write the report to standard output"};
  }
  return agree(result);
}
