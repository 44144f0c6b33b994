// Block kernels on square blocks: GFLOP/s of one block product C += A x B.
#include <benchmark/benchmark.h>

#include <vector>

#include "kernel_scalar/scalar_block_kernel.h"
#include "platform/memory.h"

namespace {

// Times a block kernel, given as a template argument, on three n x n blocks that are allocated at
// 32-byte alignment, filled with values from -3 to 3 and released when the benchmark function
// returns. The size n comes from Arg, and the setup stays outside the timed loop.
struct block_triple {
  matrix_block a, b, c;
  explicit block_triple(int32_t n) {
    for (matrix_block* m : {&a, &b, &c}) {
      m->width = m->height = n;
      m->data = static_cast<float*>(allocate_storage(sizeof(float) * n * n, 32));
      for (int32_t i = 0; i < n * n; ++i) m->data[i] = float(i % 7) - 3.0f;
    }
  }
  ~block_triple() {
    for (matrix_block* m : {&a, &b, &c}) release_storage(m->data);
  }
};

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
  // For n = 64 one iteration counts 2 * 64^3 = 524288 operations; kIsRate divides the total by the
  // measured time.
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * n * n * n * double(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(block_kernel_bench, scalar_block_kernel)
    ->Name("scalar_block_kernel")
    ->Arg(64)
    ->Arg(128);

}  // namespace

BENCHMARK_MAIN();
