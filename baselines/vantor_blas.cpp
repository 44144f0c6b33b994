// SPDX-License-Identifier: BSD-3-Clause
// vantor_blas: the shared driver around one OpenBLAS sgemm, so that a sweep
// can set the block kernels beside a tuned library on the same inputs.
//
// Command line, input files, usage text, report and exit statuses are the
// other programs', and so are the steps (driver/steps.h): read_arguments and
// prepare_run validate the arguments and load A, B and the reference cut into
// blocks of each_block_width; check_and_report writes the check against the
// reference and the time; the first failure is written once, at the top.
// Between them:
//
//   before the window  row-major copies of A and B, a zeroed row-major C,
//                      openblas_set_num_threads(thread_num), and one
//                      untimed product that lets the library start its
//                      pool and map its buffers;
//   the window         one cblas_sgemm (row-major, alpha 1, beta 0), or
//                      nothing at all when thread_num is 0;
//   after the window   the row-major C is copied into the blocked C.
//
// each_block_width only cuts the matrices for the check; sgemm ignores it.
//
// Threads. OpenBLAS runs the calling thread and a pool of its own, which it
// would start while the library is loaded, before main: one thread per
// processor the process may run on, with no way to report a failure but
// SIGINT. The process therefore runs on one processor while the libraries
// are initialised (the pool stays empty) and gets its own processor set back
// first thing in main (when it cannot, the run ends with status 5: every
// thread of the library would share one processor); the pool grows to
// thread_num before the window. The
// library runs at most MAX_THREADS threads (openblas_get_config()) and caps
// larger counts itself, which leaves C unchanged. It does not report a pool
// thread that fails to start (it hangs instead), so as many threads, with the
// stacks the library's threads get, and the address space of their work
// buffers, are taken and given back first to show that the pool can exist;
// a failure there ends like a worker that cannot start in the other
// programs. For small products the library may use fewer
// threads than it is given.
#include <cblas.h>

#include <cstring>
#include <string>

#include "baselines/blas_pool.h"
#include "driver/driver.h"
#include "platform/counter.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace {

// Whether the threads the library will use for thread_num (the caller and
// up to thread_num - 1 more), each with its stack and work buffer, fit at
// once; when not, the driver's failure of a worker that cannot start, the
// caller counted as worker 1.
failure pool_can_start(const benchmark_run& run) {
  pool_shortfall why;
  if (blas_pool_fits(blas_threads_used(run.thread_num), &why)) return failure{};
  return worker_start_failure(why.started, run.thread_num, why.error,
                              why.what.c_str());
}

// Copies between a blocked matrix and a dense row-major array of
// height x width elements with row stride width.
void blocked_to_rows(const block_matrix* m, int32_t each_block_width,
                     float* rows) {
  const size_t stride = static_cast<size_t>(m->width);
  for (int32_t bi = 0; bi < m->block_row_num; ++bi)
    for (int32_t bj = 0; bj < m->block_col_num; ++bj) {
      const matrix_block& block = m->blocks[bi * m->block_col_num + bj];
      const size_t row0 = static_cast<size_t>(bi) * each_block_width;
      const size_t col0 = static_cast<size_t>(bj) * each_block_width;
      for (int32_t r = 0; r < block.height; ++r)
        std::memcpy(rows + (row0 + r) * stride + col0,
                    block.data + static_cast<size_t>(r) * block.width,
                    sizeof(float) * block.width);
    }
}

void rows_to_blocked(const float* rows, int32_t each_block_width,
                     block_matrix* m) {
  const size_t stride = static_cast<size_t>(m->width);
  for (int32_t bi = 0; bi < m->block_row_num; ++bi)
    for (int32_t bj = 0; bj < m->block_col_num; ++bj) {
      matrix_block& block = m->blocks[bi * m->block_col_num + bj];
      const size_t row0 = static_cast<size_t>(bi) * each_block_width;
      const size_t col0 = static_cast<size_t>(bj) * each_block_width;
      for (int32_t r = 0; r < block.height; ++r)
        std::memcpy(block.data + static_cast<size_t>(r) * block.width,
                    rows + (row0 + r) * stride + col0,
                    sizeof(float) * block.width);
    }
}

size_t element_bytes(const block_matrix* m) {
  return sizeof(float) * static_cast<size_t>(m->width) *
         static_cast<size_t>(m->height);
}

// The run between the driver's steps; the first failure ends it.
failure run_blas(int argc, char** argv, const char** program) {
  if (argc > 0 && argv[0] != nullptr) *program = base_name(argv[0]);
  std::string processors_error;
  if (!restore_processors(&processors_error))
    return failure{exit_no_resources, processors_error};
  run_arguments args;
  failure f = read_arguments(argc, argv, &args);
  *program = args.program;
  if (f.failed()) return f;
  if (args.usage) return write_usage();
  static benchmark_run run;  // reachable until the process ends
  f = prepare_run(args, /*block_alignment=*/0, &run);
  if (f.failed()) return f;

  const int32_t rows = run.a->height;
  const int32_t inner = run.a->width;
  const int32_t cols = run.b->width;
  const size_t a_bytes = element_bytes(run.a);
  const size_t b_bytes = element_bytes(run.b);
  const size_t c_bytes = element_bytes(run.c);
  // Like the matrices, the copies live until the process ends.
  static float* a = static_cast<float*>(allocate_storage(a_bytes, 64));
  static float* b = static_cast<float*>(allocate_storage(b_bytes, 64));
  static float* c = static_cast<float*>(allocate_storage(c_bytes, 64));
  if (a == nullptr || b == nullptr || c == nullptr)
    return make_failure(exit_no_resources,
                        "cannot allocate the row-major copies of A, B and C "
                        "(%zu bytes)",
                        a_bytes + b_bytes + c_bytes);
  blocked_to_rows(run.a, run.each_block_width, a);
  blocked_to_rows(run.b, run.each_block_width, b);
  std::memset(c, 0, c_bytes);
  f = pool_can_start(run);
  if (f.failed()) return f;
  if (run.thread_num > 0) openblas_set_num_threads(run.thread_num);

  // Leading dimensions of at least 1, as BLAS requires even for empty sides.
  const int lda = inner > 0 ? inner : 1;
  const int ldb = cols > 0 ? cols : 1;
  const int ldc = cols > 0 ? cols : 1;
  auto product = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, rows, cols, inner,
                1.0f, a, lda, b, ldb, 0.0f, c, ldc);
  };
  // The library's first product wakes its pool and maps its work buffers;
  // like every allocation of the other programs, that happens before the
  // window. With beta 0 the timed product overwrites C whole.
  if (run.thread_num > 0) product();
  const int64_t frequency = counter_frequency();
  const int64_t start = counter_now();
  if (run.thread_num > 0) product();
  const int64_t end = counter_now();

  rows_to_blocked(c, run.each_block_width, run.c);
  return check_and_report(&run, elapsed_milliseconds(start, end, frequency));
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = "vantor_blas";
  const failure f = run_blas(argc, argv, &program);
  return f.failed() ? write_failure(program, f) : exit_ok;
}
