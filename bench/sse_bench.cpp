// SPDX-License-Identifier: BSD-3-Clause
// The tile kernel of vantor_sse on square blocks, against the scalar kernel
// and against single-threaded OpenBLAS sgemm forming the same product
// C += A x B. Compare the GFLOP/s counters of one run: the ratios matter, not
// the absolute figures.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "kernel_scalar/scalar_block_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"

namespace {

template <void (*kernel)(const matrix_block*, const matrix_block*,
                         matrix_block*)>
void block_kernel_bench(benchmark::State& state) {
  block_triple_bench(state, 32,
                     [](block_triple* t) { kernel(&t->a, &t->b, &t->c); });
}

void openblas_sgemm_bench(benchmark::State& state) { sgemm_bench(state, 32); }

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
