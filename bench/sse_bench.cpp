// The tile kernel of vantor_sse on square blocks, against the scalar kernel
// and against single-threaded OpenBLAS sgemm forming the same product
// C += A x B. Compare the GFLOP/s counters of one run: the ratios matter, not
// the absolute figures.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include "kernel_scalar/scalar_block_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "platform/memory.h"

namespace {

struct block_triple {
  matrix_block a, b, c;
  explicit block_triple(int32_t n) {
    for (matrix_block* m : {&a, &b, &c}) {
      m->width = m->height = n;
      m->data =
          static_cast<float*>(allocate_storage(sizeof(float) * n * n, 32));
      for (int32_t i = 0; i < n * n; ++i) m->data[i] = float(i % 7) - 3.0f;
    }
  }
  ~block_triple() {
    for (matrix_block* m : {&a, &b, &c}) release_storage(m->data);
  }
};

void set_rate(benchmark::State& state, int32_t n) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * n * n * n * double(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
}

template <void (*kernel)(const matrix_block*, const matrix_block*,
                         matrix_block*)>
void block_kernel_bench(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  block_triple t(n);
  for (auto _ : state) {
    kernel(&t.a, &t.b, &t.c);
    benchmark::DoNotOptimize(t.c.data);
    benchmark::ClobberMemory();
  }
  set_rate(state, n);
}

void openblas_sgemm_bench(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  block_triple t(n);
  openblas_set_num_threads(1);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f,
                t.a.data, n, t.b.data, n, 1.0f, t.c.data, n);
    benchmark::DoNotOptimize(t.c.data);
    benchmark::ClobberMemory();
  }
  set_rate(state, n);
}

BENCHMARK_TEMPLATE(block_kernel_bench, sse_tile_kernel)
    ->Name("sse_tile_kernel")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128);
BENCHMARK_TEMPLATE(block_kernel_bench, scalar_block_kernel)
    ->Name("scalar_block_kernel")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128);
BENCHMARK(openblas_sgemm_bench)
    ->Name("openblas_sgemm_1thread")
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
