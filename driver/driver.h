// SPDX-License-Identifier: BSD-3-Clause
// The benchmark driver shared by every program: the command line, the run
// sequence, the timed window and the report.
//
//   prog N thread_num each_block_width
//
// loads A, B and the reference R from aN.matrix, bN.matrix and cN.matrix in
// the current directory, builds a zero-filled C with R's size, computes
// C = A x B on thread_num workers inside the timed window, and prints
//
//   Check Result: <sum of |C - R|>
//   T= <milliseconds>(ms)
//
// Exit statuses (run_exit): 0 a completed run or the usage text; others below.
// Standard output that is a closed pipe or a full device ends with
// exit_output_failed and one line, never with SIGPIPE: prepare_run ignores
// that signal for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "matrix/block_matrix.h"
#include "platform/threads.h"
#include "worker/mul_task.h"

enum run_exit : int {
  exit_ok = 0,
  exit_bad_arguments = 2,   // thread_num < 0 or each_block_width < 1
  exit_bad_input = 3,       // an input file is missing, unreadable or malformed
  exit_shape_mismatch = 4,  // A, B and the reference do not fit together
  exit_no_resources = 5,    // an allocation failed or a worker did not start
  exit_output_failed = 6,   // the report or the usage text could not be written
};

// The usage text, byte for byte (GBK), without a final line feed.
extern const char usage_text[];
extern const size_t usage_text_size;

// Everything one run holds; all of it lives until the process ends.
struct benchmark_run {
  const char* program;  // name for messages
  int32_t thread_num;
  int32_t each_block_width;
  mul_task* tasks;         // thread_num records
  thread_handle* handles;  // thread_num entries
  block_matrix* a;
  block_matrix* b;
  block_matrix* r;  // the reference product
  block_matrix* c;  // the computed product, zero-filled before the window
};

// Steps before the timed window: arguments, allocation of the task and handle
// arrays, the three loads, the shape check, C and the task records. Returns
// true when the run goes on; otherwise the usage text or one line on standard
// error has been written and *exit_status says how the program ends.
bool prepare_run(int argc, char** argv, size_t block_alignment,
                 benchmark_run* run, int* exit_status);

// The timed window: starts worker i on `worker` with the address of task i,
// in index order, waits for all and releases them. If a worker cannot start,
// the ones already started are joined, one line goes to standard error and
// the result is false.
bool run_workers_timed(benchmark_run* run, thread_entry worker,
                       double* elapsed_ms);

// atoi's reading of a count argument (leading white space, a sign, the
// digits up to the first other character, 0 when there are none), with values
// beyond int32 clamped instead of undefined.
int32_t read_count(const char* text);

// The last component of a program path, for messages.
const char* base_name(const char* path);

// Milliseconds between two counter readings: the tick difference in int64,
// then as a double divided by (frequency / 1000.0).
double elapsed_milliseconds(int64_t start, int64_t end, int64_t frequency);

// Writes the two report lines exactly as the programs print them.
void write_report(std::ostream& out, double difference_sum, double elapsed_ms);

// Sums |C - R|, writes the report to standard output and returns the exit
// status: exit_output_failed if the report could not be written.
int finish_run(benchmark_run* run, double elapsed_ms);

// The outcome of a kernel policy's prepare(), run when there are four
// arguments: a reason it gives is one line on standard error and
// exit_bad_arguments.
bool kernel_ready(int argc, char** argv, const char* reason, int* exit_status);

// The largest block edge of the run: each_block_width, or the largest extent
// of A and B when that is smaller (no block is wider or higher).
int32_t largest_block_edge(const benchmark_run* run);

// Gives every task its own workspace of `bytes` bytes (64-byte aligned, a
// separate allocation each, none when bytes is 0), before the timed window.
// On failure one line goes to standard error and the result is false.
bool allocate_workspaces(benchmark_run* run, size_t bytes);

// A whole program bound to a kernel policy (worker/block_kernel.h): the
// kernel's preparation, prepare_run with blocks on the policy's
// block_alignment, a workspace per worker when the policy asks for one, the
// timed window on mul_worker<kernel>, the report.
template <class kernel>
int benchmark_main(int argc, char** argv) {
  static_assert(check_block_kernel<kernel>(), "");
  static benchmark_run run;  // reachable until the process ends
  int status = exit_ok;
  if (!kernel_ready(argc, argv, argc == 4 ? kernel::prepare() : nullptr,
                    &status))
    return status;
  if (!prepare_run(argc, argv, kernel::block_alignment, &run, &status))
    return status;
  if (!allocate_workspaces(&run,
                           kernel::workspace_bytes(largest_block_edge(&run))))
    return exit_no_resources;
  double elapsed_ms = 0.0;
  if (!run_workers_timed(&run, &mul_worker<kernel>, &elapsed_ms))
    return exit_no_resources;
  return finish_run(&run, elapsed_ms);
}
