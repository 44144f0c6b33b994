// SPDX-License-Identifier: BSD-3-Clause
// Runs under mpirun: every rank goes through the distributed run (on the micro
// kernel, as vantor_mpi) on files that rank 0 writes, on every process grid
// of the rank count, then compares its tile of C, bit for bit, with the
// product that vantor_sse's own schedule and kernel form in one process, and
// rank 0 compares the check sum, bit for bit, with the one-process sum.
//
//   mpirun -np R mpi_share_test
//
// Inputs whose products and sums round, and a reference unrelated to the
// product, so that every element of C and every step of the sum shows in the
// bits. Exit status 0 when every case matched on every rank, 1 otherwise.
#include <mpi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "mpi/distributed_run.h"
#include "support/matrices.h"
#include "support/matrix_files.h"

namespace {

struct share_case {
  int32_t rows, inner, cols, E, threads;
  int64_t panel_bytes;  // 1: one block row per panel
};

uint64_t double_bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}

// One case on every rank on the grid `grid` ("PRxPC"); returns the number of
// mismatches this rank saw.
int run_case(const share_case& t, int index, int rank,
             const std::string& grid) {
  const std::string stem = "s" + std::to_string(index);
  const dense a = rounding_matrix(t.rows, t.inner, 3 * index + 1);
  const dense b = rounding_matrix(t.inner, t.cols, 3 * index + 2);
  // The reference's first half of rows is 2^20 times larger: the partial sum
  // that reaches the later tiles is large, so each of their terms rounds
  // when added to it, and a sum formed in another grouping differs.
  dense r = rounding_matrix(t.rows, t.cols, 3 * index + 3);
  for (int32_t i = 0; i < t.rows / 2; ++i)
    for (int32_t j = 0; j < t.cols; ++j) r.at(i, j) *= 1048576.0f;
  const dense expected =
      blocked_product(a, b, t.E, t.threads, bind_kernel<sse_kernel>("sse"));
  if (rank == 0) {
    write_matrix_file("a" + stem + ".matrix", a);
    write_matrix_file("b" + stem + ".matrix", b);
    write_matrix_file("c" + stem + ".matrix", r);
  }
  MPI_Barrier(MPI_COMM_WORLD);

  std::string threads = std::to_string(t.threads);
  std::string width = std::to_string(t.E);
  char* argv[] = {const_cast<char*>("mpi_share_test"),
                  const_cast<char*>(stem.c_str()),
                  const_cast<char*>(threads.c_str()),
                  const_cast<char*>(width.c_str()), nullptr};
  setenv("VANTOR_GRID", grid.c_str(), 1);
  auto run = std::make_unique<distributed_run>();
  // As vantor_mpi binds the kernel: each panel's share held for its workers.
  run->ready_share = &ready_product_share<micro_kernel>;
  int status = 0;
  char what[200];
  std::snprintf(what, sizeof what,
                "case %d (%d x %d x %d, E %d, %d threads, panels of %lld "
                "bytes, grid %s)",
                index, t.rows, t.inner, t.cols, t.E, t.threads,
                static_cast<long long>(t.panel_bytes), grid.c_str());
  if (!prepare_distributed(4, argv, &prepare_kernel_policy<micro_kernel>,
                           &micro_kernel::workspace_bytes, t.panel_bytes,
                           run.get(), &status)) {
    std::fprintf(stderr, "rank %d: %s: prepare failed with %d\n", rank, what,
                 status);
    return 1;
  }
  double elapsed = 0.0;
  status = run_panels_timed(run.get(), &panel_worker<micro_kernel>, &elapsed);
  if (status != exit_ok) {
    std::fprintf(stderr, "rank %d: %s: run failed with %d\n", rank, what,
                 status);
    return 1;
  }
  int mismatches = 0;
  const dense mine = to_dense(run->c);
  const tile_extent tile = tile_of(run.get(), 2, run->grid_row, run->grid_col);
  if (mine.rows != tile.rows || mine.cols != tile.cols) ++mismatches;
  dense expected_tile(tile.rows, tile.cols);
  for (int32_t i = 0; i < tile.rows; ++i)
    for (int32_t j = 0; j < tile.cols; ++j)
      expected_tile.at(i, j) = expected.at(tile.row + i, tile.col + j);
  std::string why;
  if (!same_bits(expected_tile, mine, &why)) {
    std::fprintf(stderr,
                 "rank %d: %s: the tile at rows %d, columns %d of C differs: "
                 "%s\n",
                 rank, what, tile.row, tile.col, why.c_str());
    ++mismatches;
  }
  const double sum = grid_abs_diff(run.get());
  if (rank == 0) {
    block_matrix* c_whole = to_blocked(expected, t.E);
    block_matrix* r_whole = to_blocked(r, t.E);
    const double one_process = sum_abs_diff(c_whole, r_whole);
    free_block_matrix(c_whole);
    free_block_matrix(r_whole);
    if (double_bits(sum) != double_bits(one_process)) {
      std::fprintf(stderr, "%s: check sum %.17g, one process %.17g\n", what,
                   sum, one_process);
      ++mismatches;
    }
  }
  free_block_matrix(run->r);
  free_block_matrix(run->c);
  if (run->workers.share != nullptr) release_product_share(run->workers.share);
  delete run->workers.share;
  return mismatches;
}

// Every grid of `ranks` ranks: 1 x R, ..., R x 1.
std::vector<std::string> every_grid(int ranks) {
  std::vector<std::string> grids;
  for (int rows = 1; rows <= ranks; ++rows)
    if (ranks % rows == 0)
      grids.push_back(std::to_string(rows) + "x" +
                      std::to_string(ranks / rows));
  return grids;
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  int failures = 0;
  {
    // Rank 0's temporary folder is every rank's working folder.
    std::unique_ptr<temp_dir> dir;
    char path[4096] = {};
    if (rank == 0) {
      dir = std::make_unique<temp_dir>();
      std::snprintf(path, sizeof path, "%s", dir->path.c_str());
    }
    MPI_Bcast(path, sizeof path, MPI_CHAR, 0, MPI_COMM_WORLD);
    if (chdir(path) != 0) {
      std::perror(path);
      ++failures;
    }
    // Shapes whose block widths do and do not divide the extents, fewer block
    // rows or columns than grid rows or columns, no depth at all, 0, 1 and 3
    // workers, and panels of one block, of a few (the last one short), of
    // the whole depth and of more than one chunk.
    const int64_t all = panel_target_bytes;
    const share_case cases[] = {
        {64, 64, 64, 16, 3, 1},
        {64, 64, 64, 16, 1, all},
        {37, 29, 41, 7, 3, 1},
        {37, 29, 41, 7, 3, 3 * 4 * 7 * 41},
        {37, 29, 41, 8, 0, 1},
        {37, 29, 41, 1000, 1, 1},
        {5, 70, 3, 4, 3, 1},
        {5, 70, 3, 4, 2, 4 * 4 * 4 * 3},
        {1, 1, 1, 1, 1, 1},
        {3, 0, 4, 2, 3, 1},
        {50, 23, 9, 5, 2, 2 * 4 * 5 * 9},
        {12, 40, 33, 12, 3, all},
        // Panels of several chunks, the last one short, on rings of 3 and
        // more (A's along grid rows, then B's along grid columns): every
        // chunk passed on whole and in its place.
        {600, 768, 40, 32, 2, all},
        {40, 768, 600, 32, 2, all},
    };
    int ranks = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    int index = 0;
    for (const std::string& grid : every_grid(ranks))
      for (const share_case& t : cases)
        failures += run_case(t, index++, rank, grid);
    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    failures = total;
    MPI_Barrier(MPI_COMM_WORLD);
    if (chdir("/") != 0) std::perror("/");
  }
  if (rank == 0)
    std::printf("%s\n",
                failures == 0 ? "every case matched" : "some cases differ");
  MPI_Finalize();
  return failures == 0 ? 0 : 1;
}
