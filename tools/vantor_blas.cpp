// vantor_blas: the shared driver around one OpenBLAS sgemm, so that a sweep
// can set the block kernels beside a tuned library on the same inputs.
//
// Command line, input files, usage text, report and exit statuses are the
// other programs': prepare_run loads A, B and the reference cut into blocks of
// each_block_width and validates the arguments; finish_run writes the check
// against the reference and the time. Between them:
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
// first thing in main; the pool grows to thread_num before the window. The
// library runs at most MAX_THREADS threads (openblas_get_config()) and caps
// larger counts itself, which leaves C unchanged. It does not report a pool
// thread that fails to start (it hangs instead), so as many threads, and the
// address space of their work buffers, are taken and given back first to show
// that the pool can exist; a failure there ends like a worker that cannot
// start in the other programs. For small products the library may use fewer
// threads than it is given.
#include <cblas.h>
#include <sched.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "driver/driver.h"
#include "platform/counter.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace {

// The processors of the process, narrowed to the first of them from the
// executable's pre-initialisation array, which runs before any shared
// library's initialiser, and restored by restore_processors().
cpu_set_t load_processors;
bool processors_narrowed = false;
void narrow_processors(int, char**, char**) {
  if (sched_getaffinity(0, sizeof load_processors, &load_processors) != 0)
    return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &load_processors)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      processors_narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
}
__attribute__((section(".preinit_array"), used)) void (*const
    narrow_processors_at_load)(int, char**, char**) = &narrow_processors;
void restore_processors() {
  if (processors_narrowed)
    sched_setaffinity(0, sizeof load_processors, &load_processors);
}

// The library's thread maximum, or 0 when its configuration does not say.
int32_t blas_thread_max() {
  const char* config = openblas_get_config();
  const char* at = config != nullptr ? std::strstr(config, "MAX_THREADS=")
                                     : nullptr;
  return at != nullptr ? static_cast<int32_t>(std::atoi(at + 12)) : 0;
}

// Address space for the work buffer OpenBLAS maps for each thread that
// takes part in a product: 32 << 22 bytes on x86-64, plus a page.
constexpr size_t blas_buffer_bytes = (size_t{32} << 22) + 4096;

// Probe threads: each holds its stack until the gate opens.
std::mutex probe_gate;
uint32_t wait_at_gate(void*) {
  std::lock_guard<std::mutex> pass(probe_gate);
  return 0;
}

// True when the threads the library will use for thread_num (the caller and
// up to thread_num - 1 more), each with its stack and work buffer, fit at
// once: every stack is a started thread, every buffer a reservation of
// address space, all released again. Otherwise one line on standard error,
// worded as the driver words it, the caller counted as worker 1.
bool pool_can_start(const benchmark_run& run) {
  const int32_t max = blas_thread_max();
  const int32_t used =
      max > 0 && run.thread_num > max ? max : run.thread_num;
  std::vector<thread_handle> probes(static_cast<size_t>(used));
  std::vector<void*> buffers(static_cast<size_t>(used));
  int32_t started = 0;  // workers whose stack and buffer both exist
  int32_t threads = 0;  // probe threads in probes[1 .. threads]
  int failure = 0;
  const char* what = "";
  {
    std::lock_guard<std::mutex> closed(probe_gate);
    for (; started < used; ++started) {
      if (started > 0) {
        failure = start_thread(&probes[started], &wait_at_gate, nullptr);
        if (failure != 0) {
          what = thread_limits_text();
          break;
        }
        ++threads;
      }
      buffers[started] =
          mmap(nullptr, blas_buffer_bytes, PROT_NONE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (buffers[started] == MAP_FAILED) {
        failure = errno;
        what = "no address space for its OpenBLAS work buffer";
        break;
      }
    }
  }
  if (threads > 0) join_threads(probes.data() + 1, threads);
  for (int32_t i = 0; i < started; ++i) munmap(buffers[i], blas_buffer_bytes);
  if (failure != 0) {
    std::fprintf(stderr,
                 "%s: cannot start worker %d of %d: %s (%s); the %d started "
                 "workers were joined\n",
                 run.program, started + 1, run.thread_num,
                 std::strerror(failure), what, started);
    return false;
  }
  return true;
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

}  // namespace

int main(int argc, char** argv) {
  restore_processors();
  static benchmark_run run;  // reachable until the process ends
  int status = exit_ok;
  if (!prepare_run(argc, argv, /*block_alignment=*/0, &run, &status))
    return status;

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
  if (a == nullptr || b == nullptr || c == nullptr) {
    std::fprintf(stderr,
                 "%s: cannot allocate the row-major copies of A, B and C "
                 "(%zu bytes)\n",
                 run.program, a_bytes + b_bytes + c_bytes);
    return exit_no_resources;
  }
  blocked_to_rows(run.a, run.each_block_width, a);
  blocked_to_rows(run.b, run.each_block_width, b);
  std::memset(c, 0, c_bytes);
  if (!pool_can_start(run)) return exit_no_resources;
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
  return finish_run(&run, elapsed_milliseconds(start, end, frequency));
}
