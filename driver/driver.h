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
// The run is a list of steps (driver/steps.h), each returning a failure;
// the program's top writes the first one as one line on standard error and
// ends with its status (run_exit): 0 a completed run or the usage text.
// Standard output that is a closed pipe or a full device ends with
// exit_output_failed and one line, never with SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "driver/steps.h"
#include "worker/mul_task.h"

// The usage text, byte for byte (GBK), without a final line feed.
extern const char usage_text[];
extern const size_t usage_text_size;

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

// A whole program bound to a kernel policy (worker/block_kernel.h): the
// steps of driver/steps.h in order, with the policy's preparation
// (prepare_kernel_policy: the schedule of a kernel that runs regions, then
// the kernel's own) after the arguments are read and before anything is
// loaded, blocks on its
// block_alignment, a workspace of workspace_bytes(largest_block_edge) per
// worker when it asks for one, the product's share readied for the workers
// (ready_product_share<kernel>), and the timed window on
// mul_worker<kernel>.
// The first failure is one line on standard error; returns the exit status.
template <class kernel>
int benchmark_main(int argc, char** argv) {
  static_assert(check_block_kernel<kernel>(), "");
  return run_benchmark(
      argc, argv,
      bound_kernel{&mul_worker<kernel>, kernel::block_alignment,
                   &prepare_kernel_policy<kernel>, &kernel::workspace_bytes,
                   runs_regions<kernel>::value ? &ready_product_share<kernel>
                                               : nullptr});
}
