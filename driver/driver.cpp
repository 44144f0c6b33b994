// SPDX-License-Identifier: BSD-3-Clause
#include "driver/driver.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iomanip>

// "矩阵大小", "线程个数" and "每个块的边长" in GBK.
const char usage_text[] =
    "usage:\n"
    "\tvantor N thread_num each_block_width\n"
    "parameters:\n"
    "\tN: \xBE\xD8\xD5\xF3\xB4\xF3\xD0\xA1\n"
    "\tthread_num: \xCF\xDF\xB3\xCC\xB8\xF6\xCA\xFD\n"
    "\teach_block_width:\xC3\xBF\xB8\xF6\xBF\xE9\xB5\xC4\xB1\xDF\xB3\xA4";
// sizeof counts the terminating NUL, which is not part of the text.
const size_t usage_text_size = sizeof usage_text - 1;

// strtoll saturates at the long long limits, so a longer run of digits still reaches the clamps
// below: "99999999999" gives 2147483647.
int32_t read_count(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// At a frequency of 1000000000 a millisecond is 1000000 ticks, so a difference of 2500000 ticks
// gives 2.5. The frequency must not be zero.
double elapsed_milliseconds(int64_t start, int64_t end, int64_t frequency) {
  const int64_t ticks = end - start;
  const double ticks_per_ms = static_cast<double>(frequency) / 1000.0;
  return static_cast<double>(ticks) / ticks_per_ms;
}

// The fixed flag and the precision of 1 stay set on the stream after the return. The time is
// narrowed to float before it is rounded to one decimal, so its printed digits depend on that
// cast.
void write_report(std::ostream& out, double difference_sum, double elapsed_ms) {
  out << "Check Result: " << std::setiosflags(std::ios_base::fixed)
      << std::setprecision(1) << difference_sum << std::endl;
  out << "T= " << std::setiosflags(std::ios_base::fixed) << std::setprecision(1)
      << static_cast<float>(elapsed_ms) << "(ms)\n";
}

namespace {

// The steps from the allocations to the report; what they took stays in
// *run for the caller to give back.
failure run_prepared(const bound_kernel& kernel, const run_arguments& args,
                     benchmark_run* run) {
  failure f = prepare_run(args, kernel.block_alignment, run);
  if (f.failed()) return f;
  // Sizing waits until prepare_run has succeeded, because largest_block_edge reads the prepared
  // run. A null hook skips its step, here and for ready_share.
  if (kernel.workspace_bytes != nullptr) {
    f = allocate_workspaces(kernel.workspace_bytes(largest_block_edge(run)),
                            run);
    if (f.failed()) return f;
  }
  if (kernel.ready_share != nullptr) {
    f = hold_product_share(kernel.ready_share, run);
    if (f.failed()) return f;
  }
  double elapsed_ms = 0.0;
  f = run_workers(kernel.worker, run, &elapsed_ms);
  if (f.failed()) return f;
  return check_and_report(run, elapsed_ms);
}

// The steps in order; the first failure ends the run.
failure run_steps(int argc, char** argv, const bound_kernel& kernel,
                  const char** program) {
  run_arguments args;
  // The name is handed out before the failure test, so a failed read is reported under it too.
  failure f = read_arguments(argc, argv, &args);
  *program = args.program;
  if (f.failed()) return f;
  if (args.usage) return write_usage();
  // This comes after the usage exit, so asking for the usage text never runs the kernel's
  // preparation.
  f = choose_kernel_path(kernel.prepare != nullptr ? kernel.prepare()
                                                   : nullptr);
  if (f.failed()) return f;
  // The braces value-initialise the run, since release_run is called on it even when run_prepared
  // stops at its first step.
  benchmark_run run{};
  f = run_prepared(kernel, args, &run);
  release_run(&run);
  return f;
}

}  // namespace

int run_benchmark(int argc, char** argv, const bound_kernel& kernel) {
  const char* program = "vantor";
  const failure f = run_steps(argc, argv, kernel, &program);
  return f.failed() ? write_failure(program, f) : exit_ok;
}
