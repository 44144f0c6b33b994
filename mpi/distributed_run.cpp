// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/distributed_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "driver/digest.h"
#include "platform/counter.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

// Largest read of one call, in elements (16 MiB).
constexpr int64_t most_staging_elements = int64_t{1} << 22;

int32_t smaller(int32_t x, int32_t y) { return x < y ? x : y; }
int32_t larger(int32_t x, int32_t y) { return x > y ? x : y; }

// Storage of `bytes` (at least one line), 64-byte aligned and zero-filled.
unsigned char* zeroed_storage(size_t bytes) {
  // A request for zero bytes still gets 64, so that a null result means only that the allocation
  // failed and an empty panel is not taken for one.
  const size_t size = bytes > 0 ? bytes : 64;
  auto* p = static_cast<unsigned char*>(allocate_storage(size, 64));
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

}  // namespace

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Only differences between two readings mean anything; the monotonic clock does not jump when
  // the system time is set.
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void prepare_process() {
  // Output to a closed pipe is a failed write, reported like any other.
  ignore_broken_pipes();
  prefer_node_local_files();
}

// `m` is 0 for A, 1 for B and 2 for C, and must stay in that range. `row` and `col` are grid
// coordinates, so a rank can ask for another rank's tile as well as its own.
tile_extent tile_of(const distributed_run* run, int m, int32_t row,
                    int32_t col) {
  static const cut_matrix matrices[3] = {cut_matrix::a, cut_matrix::b,
                                         cut_matrix::c};
  return run->cut.tile(matrices[m], row, col);
}

// Runs on each rank without agreeing on anything; prepare_distributed passes the result to agree.
// The first failure wins, in the order arguments, grid, kernel, worker memory.
failure check_settings(distributed_run* run, const run_arguments& args,
                       failure read, const char* (*prepare_kernel)()) {
  run->thread_num = args.thread_num;
  run->each_block_width = args.each_block_width;
  const char* phases = std::getenv("VANTOR_MPI_PHASES");
  run->phases = phases != nullptr && std::strcmp(phases, "1") == 0;
  run->digest = digest_asked();
  if (read.failed()) return read;
  std::string message;
  if (!choose_grid(std::getenv("VANTOR_GRID"), run->rank_num, &run->grid,
                   &message))
    return failure{exit_bad_arguments, message};
  failure result = choose_kernel_path(prepare_kernel());
  if (result.failed()) return result;
  result = allocate_workers(args, &run->workers);
  if (result.failed()) return result;
  // The exception becomes a failure so that this rank still reaches the next agree; if it escaped,
  // the other ranks would be left waiting for its status.
  try {
    run->tasks.resize(static_cast<size_t>(run->thread_num));
  } catch (const std::bad_alloc&) {
    return make_failure(
        exit_no_resources,
        "cannot allocate the panel records of %d workers (%zu "
        "bytes)",
        run->thread_num,
        static_cast<size_t>(run->thread_num) * sizeof(panel_task));
  }
  return result;
}

namespace {

// Each rank's own headers (the store's opener, no element read), then the
// sizes against rank 0's.
int agree_on_sizes(distributed_run* run, const std::string& n,
                   input_files* files) {
  // All ranks must have opened their inputs before the headers are shared: a rank that failed has
  // no sizes to compare, and the agreed status makes all of them leave here together.
  int status = agree(open_inputs(n, files));
  if (status != exit_ok) return status;
  const matrix_file* mine[3] = {&files->a, &files->b, &files->r};
  // Holds width then height for A, B and R, at 2 * m and 2 * m + 1. It starts with this rank's
  // sizes and the share replaces them with rank 0's. If rank 0 has an A of 200 rows and 100
  // columns, first[0] is 100 and first[1] is 200, and the message prints them as 200 x 100.
  int32_t first[6];
  for (int m = 0; m < 3; ++m) {
    run->names[m] = mine[m]->path;
    first[2 * m] = mine[m]->width;
    first[2 * m + 1] = mine[m]->height;
  }
  const int rc = share_from_rank0(first, sizeof first, "rank 0's headers");
  failure result;
  if (rc != MPI_SUCCESS)
    result = {exit_no_resources,
              "cannot receive rank 0's headers: " + mpi_error_text(rc)};
  for (int m = 0; m < 3 && !result.failed(); ++m) {
    if (first[2 * m] == mine[m]->width && first[2 * m + 1] == mine[m]->height)
      continue;
    result = make_failure(exit_bad_input,
                          "%s holds a %d x %d matrix (rows x columns) here "
                          "but a %d x %d one on rank 0",
                          mine[m]->path.c_str(), mine[m]->height,
                          mine[m]->width, first[2 * m + 1], first[2 * m]);
  }
  return agree(result);
}

}  // namespace

// The shapes are checked only once the sizes match rank 0's. The sizes are copied and the inputs
// closed whether or not the steps passed; lay_out works from the copies.
int agree_on_headers(distributed_run* run, const std::string& n) {
  input_files files;
  int status = agree_on_sizes(run, n, &files);
  if (status == exit_ok)
    status = agree(check_shapes(files, run->each_block_width));
  run->a_size = header_view{files.a.width, files.a.height};
  run->b_size = header_view{files.b.width, files.b.height};
  run->r_size = header_view{files.r.width, files.r.height};
  close_inputs(&files);
  return status;
}

namespace {

// One operand's tile over the panels it holds, and its receive buffers.
// `most_across` is the largest tile's count of blocks across (the same on
// every rank), `most_depth` the deepest panel.
bool lay_out_operand(distributed_run* run, operand_panels* o, bool a_side,
                     int32_t most_depth) {
  const std::vector<depth_panel>& panels = run->panels;
  // A null entry marks a panel that another rank holds. A panel of A belongs to a grid column and
  // a panel of B to a grid row, hence the two owner tests below.
  o->owned.assign(panels.size(), nullptr);
  bool receives = false;
  for (size_t p = 0; p < panels.size(); ++p) {
    const bool own = a_side ? panels[p].a_owner == run->grid_col
                            : panels[p].b_owner == run->grid_row;
    receives |= !own;
    if (!own) continue;
    o->owned[p] = zeroed_storage(panel_bytes(o->shape, panels[p].count));
    if (o->owned[p] == nullptr) return false;
  }
  const size_t across =
      static_cast<size_t>(o->shape.across.end - o->shape.across.begin);
  const size_t deep = static_cast<size_t>(o->depth.end - o->depth.begin);
  // The extra record keeps the array non-empty when the tile has no blocks: 3 across and 4 deep
  // give 13 records, and an empty tile gives 1.
  o->tile_records.resize(across * deep + 1);
  point_tile(o->shape, o->depth, panels, o->owned, o->tile_records.data(),
             &o->tile);
  // Either buffer can take any panel because both are sized for the deepest one. A rank that owns
  // every panel of this operand allocates neither and leaves both pointers null.
  for (int s = 0; s < 2; ++s) {
    o->records[s].resize(across * static_cast<size_t>(most_depth) + 1);
    o->received[s] = nullptr;
    if (!receives) continue;
    o->received[s] = zeroed_storage(panel_bytes(o->shape, most_depth));
    if (o->received[s] == nullptr) return false;
  }
  return true;
}

// The panels of the depth, the same on every rank: as deep as fits the
// target in the largest A and B panels (those of grid row and column 0).
void choose_panels(distributed_run* run, int64_t target_bytes) {
  // Needs set_shapes first, for the slot sizes. Those depend on the whole matrices and the block
  // width, not on this rank's tile, so every rank computes the same depth. With 4 blocks across
  // and slots of 1 MiB, each block of depth adds 4 MiB to an A panel.
  const distribution& cut = run->cut;
  const int64_t a_across = cut.tile_rows(0).end - cut.tile_rows(0).begin;
  const int64_t b_across = cut.tile_cols(0).end - cut.tile_cols(0).begin;
  const int32_t depth = panel_depth_for(
      a_across * static_cast<int64_t>(run->a.shape.slot_bytes),
      b_across * static_cast<int64_t>(run->b.shape.slot_bytes), target_bytes);
  run->panels = cut.panels(depth);
}

// A runs across by rows and deep by columns, B across by columns and deep by rows, so their sizes
// are passed in opposite order. A slot is no larger than the matrix needs: with E = 256 and an A
// of 100 rows by 1000 columns, it is sized for 100 x 256.
void set_shapes(distributed_run* run) {
  const int32_t E = run->each_block_width;
  const header_view a = run->a_size, b = run->b_size;
  run->a.shape = panel_shape{
      true,     run->tile_rows,
      a.height, a.width,
      E,        slot_bytes_for(smaller(E, a.height), smaller(E, a.width))};
  run->b.shape = panel_shape{
      false,   run->tile_cols,
      b.width, b.height,
      E,       slot_bytes_for(smaller(E, b.height), smaller(E, b.width))};
  run->a.depth = run->cut.a_depth(run->grid_col);
  run->b.depth = run->cut.b_depth(run->grid_row);
}

// The staging buffer: the largest tile any rank reads, at most 16 MiB.
int64_t staging_for(const distributed_run* run) {
  // Starting at 1 keeps the buffer from having size zero when every tile is empty. The loop covers
  // all ranks, so each arrives at the same size; on a 2x3 grid, rank 4 is grid row 1, column 1.
  int64_t most = 1;
  for (int q = 0; q < run->rank_num; ++q)
    for (int m = 0; m < 3; ++m) {
      const int64_t n = tile_elements(
          tile_of(run, m, q / run->grid.cols, q % run->grid.cols));
      if (n > most) most = n;
    }
  return most < most_staging_elements ? most : most_staging_elements;
}

failure allocate_tiles(distributed_run* run) {
  const int32_t E = run->each_block_width;
  const tile_extent t = tile_of(run, 2, run->grid_row, run->grid_col);
  std::string message;
  // C and R share one extent, since the check compares them block by block. R is attempted only if
  // C succeeded, and `message` then describes whichever failed.
  store_status s =
      new_zero_block_matrix(t.cols, t.rows, E, 64, &run->c, &message);
  if (s == store_status::ok)
    s = new_zero_block_matrix(t.cols, t.rows, E, 64, &run->r, &message);
  if (s != store_status::ok)
    return {
        s == store_status::out_of_memory ? exit_no_resources : exit_bad_input,
        format_text("the tile at rows %d to %d, columns %d to %d: %s", t.row,
                    t.row + t.rows - 1, t.col, t.col + t.cols - 1,
                    message.c_str())};
  run->staging_elements = staging_for(run);
  run->staging = static_cast<float*>(allocate_storage(
      static_cast<size_t>(run->staging_elements) * sizeof(float), 64));
  if (run->staging == nullptr)
    return make_failure(exit_no_resources,
                        "cannot allocate a read buffer of %lld bytes",
                        static_cast<long long>(run->staging_elements * 4));
  return {};
}

// The workers' records and scratch (allocate_workspaces), sized for the
// largest block the run has.
failure allocate_panel_workers(distributed_run* run,
                               size_t (*workspace_bytes)(int32_t)) {
  // No block is longer than the longest matrix side, so small matrices get small workspaces: with
  // a block width of 512, an A of 300 x 200 and a B of 200 x 400, the edge is 400. B's height is
  // left out because the product needs it to equal A's width.
  const int32_t edge = smaller(
      run->each_block_width,
      larger(larger(run->a_size.height, run->a_size.width), run->b_size.width));
  failure result = allocate_workspaces(workspace_bytes(edge), &run->workers);
  if (result.failed()) return result;
  for (int32_t i = 0; i < run->thread_num; ++i) {
    // The new record is built in full before it is assigned, so it keeps the workspace allocated
    // just above. C must already exist, as its tile goes into every record.
    mul_task* work = &run->workers.tasks[i];
    *work = mul_task{nullptr,         nullptr, run->c, i,
                     run->thread_num, 0,       1,      work->workspace};
    // Points into workers.tasks, so that array must stay in place while these records are used.
    run->tasks[static_cast<size_t>(i)] = panel_task{work, 0.0};
  }
  return {};
}

}  // namespace

// The order matters: the cut gives the tile ranges, the ranges give the shapes, the shapes give
// the panel depth, and the panels size the buffers. The grid and the matrix sizes must already be
// agreed, or ranks would cut differently. A failure is this rank's alone until the caller agrees
// on it.
failure lay_out(distributed_run* run, size_t (*workspace_bytes)(int32_t),
                int64_t panel_bytes_target) {
  run->cut = distribution{run->grid, run->a_size.height, run->a_size.width,
                          run->b_size.width, run->each_block_width};
  // Ranks fill the grid row by row, the numbering grid_abs_diff also uses: on a 2x3 grid, rank 5
  // is at row 1, column 2.
  run->grid_row = run->rank / run->grid.cols;
  run->grid_col = run->rank % run->grid.cols;
  run->tile_rows = run->cut.tile_rows(run->grid_row);
  run->tile_cols = run->cut.tile_cols(run->grid_col);
  set_shapes(run);
  choose_panels(run, panel_bytes_target);
  failure result = allocate_tiles(run);
  if (result.status != exit_ok) return result;
  // At least 1, so that the receive buffers and records keep a usable size when there are no
  // panels.
  int32_t most_depth = 1;
  for (const depth_panel& p : run->panels)
    most_depth = larger(most_depth, p.count);
  if (!lay_out_operand(run, &run->a, true, most_depth) ||
      !lay_out_operand(run, &run->b, false, most_depth))
    return make_failure(exit_no_resources,
                        "cannot allocate the panels of A and B (%zu and %zu "
                        "bytes each)",
                        panel_bytes(run->a.shape, most_depth),
                        panel_bytes(run->b.shape, most_depth));
  result = allocate_panel_workers(run, workspace_bytes);
  // Without a ready_share function the workers get no shared record and the layout is complete
  // here.
  if (result.failed() || run->ready_share == nullptr) return result;
  // The share, with room for every panel's copy of B (each panel readied
  // in turn: the largest makes the room), before the window.
  run->workers.share = new (std::nothrow) product_share();
  if (run->workers.share == nullptr)
    return make_failure(exit_no_resources,
                        "cannot allocate the record the workers share");
  for (size_t p = 0; p < run->panels.size(); ++p)
    point_workers_at_panel(run, p);
  return {};
}

namespace {

// The usage text on rank 0; its failure is rank 0's.
failure write_usage_once(const distributed_run* run) {
  // The other ranks pass, so the text appears once and agree carries rank 0's status to all.
  if (run->rank != 0) return failure{};
  failure result = write_usage();
  if (!result.failed() && launcher_output_failed())
    result = failure{exit_output_failed,
                     "cannot write the usage text to standard output"};
  return result;
}

// The progress bound before anything waits: an unreadable setting is
// reported with the other settings.
double progress_bound(std::string* message) {
  // An unreadable setting falls back to 30 s, because start_agreement needs a bound above 0 and
  // the ranks must still be able to wait for each other to report the message.
  double seconds = 30.0;
  if (!read_progress_bound(std::getenv("VANTOR_MPI_TIMEOUT"), &seconds,
                           message))
    seconds = 30.0;
  return seconds;
}

}  // namespace

// Collective. Each stage runs only if the agreed status is still exit_ok, and since that status is
// the same on every rank, all of them skip the same stages and none waits for a rank that has
// left. False means there is nothing to compute, and *exit_status is what to end with.
bool prepare_distributed(int argc, char** argv, const char* (*prepare_kernel)(),
                         size_t (*workspace_bytes)(int32_t),
                         int64_t panel_bytes_target, distributed_run* run,
                         int* exit_status) {
  run_arguments args;
  // A failed read is held back until check_settings, so that differing arguments are reported as a
  // difference between ranks first.
  const failure read = read_arguments(argc, argv, &args);
  run->program = args.program;
  MPI_Comm_rank(MPI_COMM_WORLD, &run->rank);
  MPI_Comm_size(MPI_COMM_WORLD, &run->rank_num);
  std::string bound_message;
  start_agreement(run->program, progress_bound(&bound_message));
  // Nothing may depend on the arguments before every rank has them.
  *exit_status = agree_on_arguments(argc, argv, std::getenv("VANTOR_GRID"),
                                    std::getenv("VANTOR_DIGEST"));
  if (*exit_status != exit_ok) return false;
  // Usage ends the run with false even when it succeeds; *exit_status is then exit_ok.
  if (args.usage) {
    *exit_status = agree(write_usage_once(run));
    return false;
  }
  failure result = check_settings(run, args, read, prepare_kernel);
  if (!result.failed() && !bound_message.empty())
    result = failure{exit_bad_arguments, bound_message};
  *exit_status = agree(result);
  if (*exit_status == exit_ok) *exit_status = agree_on_headers(run, args.n);
  if (*exit_status == exit_ok)
    *exit_status = agree(lay_out(run, workspace_bytes, panel_bytes_target));
  if (*exit_status == exit_ok) *exit_status = read_tiles(run);
  return *exit_status == exit_ok;
}
