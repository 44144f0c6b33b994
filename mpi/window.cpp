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

// One operand's panel p on its way along a grid row (A) or column (B): a
// ring from the holder through the ranks of the row or column in order, each
// rank passing every chunk on to the next as soon as it has it, the last one
// keeping it. Every link of the ring carries one copy.
struct panel_flow {
  unsigned char* data = nullptr;  // the panel here: owned or received
  size_t bytes = 0;
  int from = -1;  // the previous rank of the ring (-1: the holder itself)
  int to = -1;    // the next (-1: the last rank of the ring)
  int tag = 0;
  int32_t chunk_num = 0;
  std::vector<bool> arrived;  // per chunk: here (the holder has them all)
  int32_t next_send = 0;      // the next chunk to pass on
  int32_t sends_open = 0;     // chunks passed on and not yet taken
};

int32_t chunk_count(size_t bytes) {
  return static_cast<int32_t>((bytes + panel_chunk_bytes - 1) /
                              panel_chunk_bytes);
}

size_t chunk_size(const panel_flow& f, int32_t k) {
  const size_t at = static_cast<size_t>(k) * panel_chunk_bytes;
  return f.bytes - at < panel_chunk_bytes ? f.bytes - at : panel_chunk_bytes;
}

// The flow of one operand's panel p; `peers` are the ranks of the grid row
// or column in order, `holder` the index of the panel's holder among them,
// `me` this rank's.
panel_flow flow_of(operand_panels* o, const depth_panel& panel, size_t p,
                   int tag, const std::vector<int>& peers, int32_t holder,
                   int32_t me) {
  panel_flow f;
  const int32_t n = static_cast<int32_t>(peers.size());
  f.bytes = n > 1 ? panel_bytes(o->shape, panel.count) : 0;
  f.tag = tag;
  f.chunk_num = chunk_count(f.bytes);
  const int32_t place = (me - holder + n) % n;  // 0: the holder
  f.data = place == 0 ? o->owned[p] : o->received[p % 2];
  if (place > 0) f.from = peers[static_cast<size_t>((me - 1 + n) % n)];
  if (place < n - 1) f.to = peers[static_cast<size_t>((me + 1) % n)];
  f.arrived.assign(static_cast<size_t>(f.chunk_num), place == 0);
  return f;
}

// What a request of a panel's move is.
struct chunk_request {
  int flow;  // 0 A, 1 B
  bool receive;
  int32_t chunk;
};

// Passes on the chunks that are here, at most panel_chunks_ahead not yet
// taken by the next rank.
int pass_on(distributed_run* run, panel_flow* f, int flow, request_set* set,
            std::vector<chunk_request>* what) {
  if (f->to < 0) return MPI_SUCCESS;
  while (f->next_send < f->chunk_num && f->sends_open < panel_chunks_ahead &&
         f->arrived[static_cast<size_t>(f->next_send)]) {
    const int32_t k = f->next_send;
    const size_t at = static_cast<size_t>(k) * panel_chunk_bytes;
    const size_t n = chunk_size(*f, k);
    const size_t before = set->requests.size();
    const int rc = post_send(f->data + at, n, f->to, f->tag, set);
    if (rc != MPI_SUCCESS) return rc;
    for (size_t r = before; r < set->requests.size(); ++r)
      what->push_back(chunk_request{flow, false, k});
    run->sent_bytes += static_cast<int64_t>(n);
    ++f->next_send;
    ++f->sends_open;
  }
  return MPI_SUCCESS;
}

// Moves panel p of A and B along the grid (bounded); the first MPI error
// becomes *result.
void move_panel(distributed_run* run, size_t p, failure* result) {
  const depth_panel& d = run->panels[p];
  std::vector<int> row(static_cast<size_t>(run->grid.cols));
  std::vector<int> col(static_cast<size_t>(run->grid.rows));
  for (int32_t j = 0; j < run->grid.cols; ++j)
    row[j] = rank_at(run, run->grid_row, j);
  for (int32_t i = 0; i < run->grid.rows; ++i)
    col[i] = rank_at(run, i, run->grid_col);
  panel_flow flows[2] = {
      flow_of(&run->a, d, p, tag_a_panel, row, d.a_owner, run->grid_col),
      flow_of(&run->b, d, p, tag_b_panel, col, d.b_owner, run->grid_row)};
  request_set set;
  std::vector<chunk_request> what;
  int rc = MPI_SUCCESS;
  // Every chunk's receive at once: chunks from one rank with one tag arrive
  // in the order they were sent, and the sender keeps only a few in flight.
  for (int f = 0; f < 2 && rc == MPI_SUCCESS; ++f) {
    panel_flow& flow = flows[f];
    if (flow.from < 0) continue;
    for (int32_t k = 0; k < flow.chunk_num && rc == MPI_SUCCESS; ++k) {
      const size_t before = set.requests.size();
      const size_t n = chunk_size(flow, k);
      rc = post_receive(flow.data + static_cast<size_t>(k) * panel_chunk_bytes,
                        n, flow.from, flow.tag, &set);
      for (size_t r = before; r < set.requests.size(); ++r)
        what.push_back(chunk_request{f, true, k});
      run->received_bytes += static_cast<int64_t>(n);
    }
  }
  for (int f = 0; f < 2 && rc == MPI_SUCCESS; ++f)
    rc = pass_on(run, &flows[f], f, &set, &what);
  char name[64];
  std::snprintf(name, sizeof name, "panel %zu of A and B", p);
  progress_clock clock = start_progress_clock();
  std::vector<int> completed;
  while (rc == MPI_SUCCESS) {
    completed.clear();
    rc = wait_some_bounded(&set, name, &clock, &completed);
    if (rc != MPI_SUCCESS || completed.empty()) break;
    for (int i : completed) {
      const chunk_request c = what[static_cast<size_t>(i)];
      panel_flow& flow = flows[c.flow];
      if (c.receive)
        flow.arrived[static_cast<size_t>(c.chunk)] = true;
      else
        --flow.sends_open;
    }
    for (int f = 0; f < 2 && rc == MPI_SUCCESS; ++f)
      rc = pass_on(run, &flows[f], f, &set, &what);
  }
  if (rc != MPI_SUCCESS && result->status == exit_ok)
    *result = {exit_no_resources, format_text("cannot move panel %zu: %s", p,
                                              mpi_error_text(rc).c_str())};
}

// Starts the workers on panel p, its share readied for them; the number
// started (all, unless one could not start: then *result says so).
int32_t start_workers(distributed_run* run, thread_entry worker, size_t p,
                      failure* result) {
  point_workers_at_panel(run, p);
  for (int32_t started = 0; started < run->thread_num; ++started) {
    panel_task* task = &run->tasks[static_cast<size_t>(started)];
    const int error =
        start_thread(&run->workers.handles[started], worker, task);
    if (error == 0) continue;
    if (result->status == exit_ok)
      *result = worker_start_failure(started, run->thread_num, error,
                                     thread_limits_text());
    return started;
  }
  return run->thread_num;
}

// Panel p on the workers while panel p + 1 moves; the idle time after the
// workers ended and before the next panel arrived counts as waiting.
void multiply_panel(distributed_run* run, thread_entry worker, size_t p,
                    bool* failed, failure* result) {
  const double begin = seconds_now();
  int32_t started = 0;
  if (!*failed) {
    started = start_workers(run, worker, p, result);
    *failed = started < run->thread_num;
  }
  if (p + 1 < run->panels.size()) move_panel(run, p + 1, result);
  const double arrived = seconds_now();
  join_threads(run->workers.handles, started);
  double ended = begin;
  for (int32_t i = 0; i < started; ++i)
    if (run->tasks[i].finished > ended) ended = run->tasks[i].finished;
  run->compute_seconds += ended - begin;
  if (arrived > ended) run->wait_seconds += arrived - ended;
}

void read_counter(void* into) { *static_cast<int64_t*>(into) = counter_now(); }

}  // namespace

void point_workers_at_panel(distributed_run* run, size_t p) {
  const depth_panel& d = run->panels[p];
  block_matrix* a = panel_view(&run->a, d, p);
  block_matrix* b = panel_view(&run->b, d, p);
  for (int32_t i = 0; i < run->thread_num; ++i) {
    run->tasks[static_cast<size_t>(i)].work->a = a;
    run->tasks[static_cast<size_t>(i)].work->b = b;
  }
  if (run->ready_share != nullptr && run->workers.share != nullptr)
    run->ready_share(run->workers.share, run->workers.tasks, run->thread_num);
}

int run_panels_timed(distributed_run* run, thread_entry worker,
                     double* elapsed_ms) {
  int64_t start = 0;
  int64_t end = 0;
  const int64_t frequency = counter_frequency();
  int status = agree(failure{}, &read_counter, &start);
  if (status != exit_ok) return status;
  failure result;
  if (!run->panels.empty()) {
    const double begin = seconds_now();
    move_panel(run, 0, &result);
    run->wait_seconds += seconds_now() - begin;
  }
  bool failed = false;
  for (size_t p = 0; p < run->panels.size(); ++p)
    multiply_panel(run, worker, p, &failed, &result);
  status = agree(result, &read_counter, &end);
  *elapsed_ms = elapsed_milliseconds(start, end, frequency);
  return status;
}
