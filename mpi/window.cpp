// SPDX-License-Identifier: BSD-3-Clause
// The timed window of the distributed run: the panels moving along the grid
// one step ahead of the workers (mpi/distributed_run.h).
#include <cstring>

#include "mpi/distributed_run.h"
#include "platform/counter.h"
#include "platform/text.h"

namespace {

constexpr int tag_a_panel = 201;
constexpr int tag_b_panel = 202;

int rank_at(const distributed_run* run, int32_t row, int32_t col) {
  return row * run->grid.cols + col;
}

// Points the operand's view for panel p at the storage that holds it here.
block_matrix* panel_view(operand_panels* o, const depth_panel& panel,
                         size_t p) {
  const int s = static_cast<int>(p % 2);
  unsigned char* storage =
      o->owned[p] != nullptr ? o->owned[p] : o->received[s];
  point_panel(o->shape, storage, panel.first, panel.count, o->records[s].data(),
              &o->view[s]);
  return &o->view[s];
}

// Posts one operand's panel p: its holder sends it to the other ranks of its
// grid row (A) or column (B), every other rank receives it from the holder.
// `peers` are the ranks of that grid row or column, `holder` its index in it.
int post_operand(distributed_run* run, operand_panels* o, size_t p, int tag,
                 const std::vector<int>& peers, int32_t holder, int32_t me,
                 request_set* set) {
  const size_t bytes = panel_bytes(o->shape, run->panels[p].count);
  if (bytes == 0) return MPI_SUCCESS;
  int rc = MPI_SUCCESS;
  if (me == holder) {
    for (size_t x = 0; x < peers.size() && rc == MPI_SUCCESS; ++x) {
      if (static_cast<int32_t>(x) == me) continue;
      rc = post_send(o->owned[p], bytes, peers[x], tag, set);
      run->sent_bytes += static_cast<int64_t>(bytes);
    }
  } else {
    rc = post_receive(o->received[p % 2], bytes, peers[holder], tag, set);
    run->received_bytes += static_cast<int64_t>(bytes);
  }
  return rc;
}

int post_panel(distributed_run* run, size_t p, request_set* set) {
  const depth_panel& d = run->panels[p];
  std::vector<int> row(static_cast<size_t>(run->grid.cols));
  std::vector<int> col(static_cast<size_t>(run->grid.rows));
  for (int32_t j = 0; j < run->grid.cols; ++j)
    row[j] = rank_at(run, run->grid_row, j);
  for (int32_t i = 0; i < run->grid.rows; ++i)
    col[i] = rank_at(run, i, run->grid_col);
  int rc = post_operand(run, &run->a, p, tag_a_panel, row, d.a_owner,
                        run->grid_col, set);
  if (rc == MPI_SUCCESS)
    rc = post_operand(run, &run->b, p, tag_b_panel, col, d.b_owner,
                      run->grid_row, set);
  return rc;
}

// Starts the workers on panel p; the number started (all, unless one could
// not start: then *result says so).
int32_t start_workers(distributed_run* run, thread_entry worker, size_t p,
                      failure* result) {
  const depth_panel& d = run->panels[p];
  block_matrix* a = panel_view(&run->a, d, p);
  block_matrix* b = panel_view(&run->b, d, p);
  for (int32_t started = 0; started < run->thread_num; ++started) {
    panel_task* task = &run->tasks[started];
    task->work.a = a;
    task->work.b = b;
    const int failure = start_thread(&run->handles[started], worker, task);
    if (failure == 0) continue;
    if (result->status == exit_ok)
      *result = {
          exit_no_resources,
          format_text("cannot start worker %d of %d: %s (%s); the %d "
                      "started workers were joined",
                      started + 1, run->thread_num, std::strerror(failure),
                      thread_limits_text(), started)};
    return started;
  }
  return run->thread_num;
}

// Waits for the posted transfers (bounded); an MPI error becomes *result.
void wait_transfers(distributed_run* run, request_set* set, size_t p,
                    failure* result) {
  char what[64];
  std::snprintf(what, sizeof what, "panel %zu of A and B", p);
  const int rc = wait_bounded(set, what);
  if (rc != MPI_SUCCESS && result->status == exit_ok)
    *result = {exit_no_resources, format_text("cannot move panel %zu: %s", p,
                                              mpi_error_text(rc).c_str())};
  (void)run;
}

// Panel p on the workers while panel p + 1 moves; the idle time after the
// workers ended and before the next panel arrived counts as waiting.
void multiply_panel(distributed_run* run, thread_entry worker, size_t p,
                    bool* failed, failure* result) {
  request_set set;
  const double begin = seconds_now();
  int32_t started = 0;
  if (!*failed) {
    started = start_workers(run, worker, p, result);
    *failed = started < run->thread_num;
  }
  if (p + 1 < run->panels.size()) {
    const int rc = post_panel(run, p + 1, &set);
    if (rc != MPI_SUCCESS && result->status == exit_ok)
      *result = {exit_no_resources,
                 "cannot post the next panel: " + mpi_error_text(rc)};
    wait_transfers(run, &set, p + 1, result);
  }
  const double arrived = seconds_now();
  join_threads(run->handles.data(), started);
  double ended = begin;
  for (int32_t i = 0; i < started; ++i)
    if (run->tasks[i].finished > ended) ended = run->tasks[i].finished;
  run->compute_seconds += ended - begin;
  if (arrived > ended) run->wait_seconds += arrived - ended;
}

void read_counter(void* into) { *static_cast<int64_t*>(into) = counter_now(); }

}  // namespace

int run_panels_timed(distributed_run* run, thread_entry worker,
                     double* elapsed_ms) {
  int64_t start = 0;
  int64_t end = 0;
  const int64_t frequency = counter_frequency();
  int status = agree(failure{}, &read_counter, &start);
  if (status != exit_ok) return status;
  failure result;
  if (!run->panels.empty()) {
    request_set set;
    const double begin = seconds_now();
    const int rc = post_panel(run, 0, &set);
    if (rc != MPI_SUCCESS)
      result = {exit_no_resources,
                "cannot post the first panel: " + mpi_error_text(rc)};
    wait_transfers(run, &set, 0, &result);
    run->wait_seconds += seconds_now() - begin;
  }
  bool failed = false;
  for (size_t p = 0; p < run->panels.size(); ++p)
    multiply_panel(run, worker, p, &failed, &result);
  status = agree(result, &read_counter, &end);
  *elapsed_ms = elapsed_milliseconds(start, end, frequency);
  return status;
}
