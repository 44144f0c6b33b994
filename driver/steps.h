// SPDX-License-Identifier: BSD-3-Clause
// The steps of a benchmark run, one function each, in the order a program
// takes them:
//
//   read_arguments      the command line (or the usage text: write_usage)
//   choose_kernel_path  the kernel's own refusal (VANTOR_ISA)
//   allocate_workers    the task records and thread handles
//   load_inputs         aN, bN and cN.matrix in turn: opened, header checked
//                       (the store's opener), cut into blocks and read
//   check_shapes        A, B and R fit together
//   make_product        the zero C and the task records
//   allocate_workspaces each worker's kernel scratch
//   hold_product_share  what the workers share for the whole product (the
//                       packed copy of B, the guided schedule's counter)
//   run_workers         the timed window
//   check_and_report    the sum |C - R| and the two report lines
//
// Every step returns a failure (platform/text.h): status 0 when the run goes
// on, otherwise the exit status (run_exit) and the reason as raw text. No
// step writes to standard error; the program's top writes the first failure,
// once, with write_failure, and ends with its status. A step's inputs are
// what the steps before it produced, so a step is only called after those
// succeeded.
//
// vantor_mpi takes the same steps on every rank: each rank calls a step, the
// ranks agree on its result (the first failing rank's failure is the run's),
// and only then does any rank go on. Nothing a step does depends on another
// rank, and a step that fails leaves nothing another rank waits for. In
// place of load_inputs it takes open_inputs (all three headers first, no
// element read) and check_shapes on the headers, then reads its own rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "matrix/block_matrix.h"
#include "platform/text.h"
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

// The command line `prog N thread_num each_block_width`.
struct run_arguments {
  const char* program = "vantor";  // argv[0]'s last component, for messages
  int argument_count = 0;          // argc - 1: 3 for a run
  bool usage = false;      // not three arguments: the usage text is the run
  std::string n;           // N as typed: it names the input files
  int32_t thread_num = 0;  // as read_count reads it
  int32_t each_block_width = 0;
};

// Everything one run holds; all of it lives until the process ends.
struct benchmark_run {
  const char* program;  // name for messages
  int32_t thread_num;
  int32_t each_block_width;
  mul_task* tasks;         // thread_num records
  thread_handle* handles;  // thread_num entries
  block_matrix* a;
  block_matrix* b;
  block_matrix* r;       // the reference product
  block_matrix* c;       // the computed product, zero-filled before the window
  product_share* share;  // held for the workers, or null
};

// The three input files, opened and checked, elements not yet read.
struct input_files {
  matrix_file a;
  matrix_file b;
  matrix_file r;  // the reference product
};

// Reads the command line into *args and makes output to a closed pipe a
// failed write for the rest of the process (ignore_broken_pipes). With any
// argument count but three, args->usage is set and nothing else is read:
// the run is write_usage(). Fails with exit_bad_arguments when thread_num is
// below 0 or each_block_width below 1 (checked in that order).
failure read_arguments(int argc, char** argv, run_arguments* args);

// The usage text on standard output. Fails with exit_output_failed when it
// cannot be written (a full device, a closed pipe).
failure write_usage();

// The kernel's answer to choosing its path: null goes on, any other text is
// the kernel's refusal and fails with exit_bad_arguments.
failure choose_kernel_path(const char* refusal);

// Starts *run from the arguments (program, thread_num, each_block_width,
// nothing loaded) and allocates its thread_num task records and thread
// handles. Fails with exit_no_resources.
failure allocate_workers(const run_arguments& args, benchmark_run* run);

// The files' names: "a" + n + ".matrix", "b" + ..., "c" + ..., in the current
// folder, for A, B and R.
std::string input_name(char matrix, const std::string& n);

// Opens the three files in the order A, B, R and checks each header against
// its file's size (open_matrix_file), reading no element. Fails with
// exit_bad_input at the first that cannot be opened or is malformed; the
// files opened before it are closed again.
failure open_inputs(const std::string& n, input_files* files);

// Closes the files open_inputs opened (those already closed are left alone).
void close_inputs(input_files* files);

// The shapes of A, B and R for blocks of each_block_width: each, in that
// order, within 32-bit indexing (exit_bad_input, as the loader refuses it),
// then A's width B's height and R of A's height and B's width
// (exit_shape_mismatch; the message names the three files and shapes).
failure check_shapes(const input_files& files, int32_t each_block_width);

// For A, then B, then R: opens the file into *files (open_matrix_file),
// reads its elements into run->a, run->b or run->r (blocks aligned to
// block_alignment bytes, 0: plain) and closes it, so that *files keeps the
// names and shapes for check_shapes. Fails at the first file that cannot be
// opened, is malformed or is beyond 32-bit indexing (exit_bad_input), or
// whose blocks cannot be allocated (exit_no_resources).
failure load_inputs(const std::string& n, size_t block_alignment,
                    input_files* files, benchmark_run* run);

// The zero-filled C of R's shape, cut alike, and task i of each worker over
// A, B and C. Fails with exit_no_resources.
failure make_product(size_t block_alignment, benchmark_run* run);

// The largest block edge of the run: each_block_width, or the largest extent
// of A and B when that is smaller (no block is wider or higher). What a
// kernel's workspace, or any buffer of one block, is sized from.
int32_t largest_block_edge(const benchmark_run* run);
// The same from the headers alone, before anything is loaded.
int32_t largest_block_edge(const input_files& files, int32_t each_block_width);

// Gives every task its own workspace of `bytes` bytes (64-byte aligned, a
// separate allocation each, none when bytes is 0), before the timed window.
// Fails with exit_no_resources.
failure allocate_workspaces(size_t bytes, benchmark_run* run);

// How a kernel readies the share of a product for its workers' tasks
// (ready_product_share<kernel>, worker/mul_task.h).
using share_ready = void (*)(product_share* share, mul_task* tasks,
                             int32_t task_num);

// Holds what the product's workers share (worker/product_share.h) in
// run->share, readied by `ready` for every task, before the timed window:
// the packed copy of B made and faulted in where the schedule shares one.
// No room for the copy is no failure (the workers then pack their own);
// fails with exit_no_resources only when the record itself cannot be
// allocated.
failure hold_product_share(share_ready ready, benchmark_run* run);

// The timed window: starts worker i on `worker` with the address of task i,
// in index order, waits for all and releases them; *elapsed_ms is the time
// from just before the first start to just after the last join. When a
// worker cannot start, the ones already started are joined and it fails
// with exit_no_resources (worker_start_failure).
failure run_workers(thread_entry worker, benchmark_run* run,
                    double* elapsed_ms);

// The failure of a run whose worker `started + 1` of `thread_num` could not
// start with `error` (an errno value), `limits` saying which limits apply;
// the `started` workers before it have been joined. For programs that start
// their threads another way (vantor_blas).
failure worker_start_failure(int32_t started, int32_t thread_num, int error,
                             const char* limits);

// Sums |C - R| and writes the report (write_report) to standard output in
// one write, with the digest line after it under VANTOR_DIGEST=1
// (driver/digest.h). Fails with exit_output_failed when it cannot be written.
failure check_and_report(const benchmark_run* run, double elapsed_ms);

// Gives back everything *run holds (workspaces, the product's share, task
// and handle arrays, the four matrices), whichever step it got to, and leaves
// it empty. Every worker must have been joined.
void release_run(benchmark_run* run);

// The report alone, for a sum formed elsewhere (vantor_mpi's rank 0), and
// the digest line after it when `digest` is given.
failure write_run_report(double difference_sum, double elapsed_ms,
                         const uint64_t* digest = nullptr);

// From the arguments to the task records: allocate_workers, load_inputs,
// check_shapes and make_product, stopping at the first failure.
failure prepare_run(const run_arguments& args, size_t block_alignment,
                    benchmark_run* run);

// What a program binds to the steps: its kernel.
struct bound_kernel {
  thread_entry worker;       // takes a mul_task*: mul_worker<...> and the like
  size_t block_alignment;    // bytes every block starts on (0: plain)
  const char* (*prepare)();  // chooses the kernel's path; null: none to choose
  size_t (*workspace_bytes)(int32_t largest_edge);  // null: no workspace
  share_ready ready_share;  // null: the workers share nothing
};

// A whole run: every step above in order; the first failure is written once
// (write_failure) and its status returned. 0 for a completed run or the
// usage text.
int run_benchmark(int argc, char** argv, const bound_kernel& kernel);
