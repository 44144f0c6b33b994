// SPDX-License-Identifier: BSD-3-Clause
// Shared by the kernel benchmarks: one square block triple in aligned
// storage, the GFLOP/s counter, the timing loop over calls on the triple, and
// single-threaded OpenBLAS sgemm on it.
#pragma once

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstddef>
#include <cstdint>

#include "matrix/block_matrix.h"
#include "platform/memory.h"

// The operand values: small integers from -3 to 3.
inline float bench_value(int64_t i) { return float(i % 7) - 3.0f; }

// A, B and C, each one n x n block, storage aligned to `alignment` bytes.
struct block_triple {
  matrix_block a, b, c;
  block_triple(int32_t n, size_t alignment) {
    for (matrix_block* m : {&a, &b, &c}) {
      m->width = m->height = n;
      m->data = static_cast<float*>(
          allocate_storage(sizeof(float) * n * n, alignment));
      for (int32_t i = 0; i < n * n; ++i) m->data[i] = bench_value(i);
    }
  }
  ~block_triple() {
    for (matrix_block* m : {&a, &b, &c}) release_storage(m->data);
  }
  block_triple(const block_triple&) = delete;
  block_triple& operator=(const block_triple&) = delete;
};

// The rate of 2 n^3 floating-point operations an iteration.
inline void set_rate(benchmark::State& state, int32_t n) {
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * n * n * n * double(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
}

// Times call(&triple) on one triple of n = state.range(0).
template <class triple_call>
void block_triple_bench(benchmark::State& state, size_t alignment,
                        triple_call call) {
  const int32_t n = int32_t(state.range(0));
  block_triple t(n, alignment);
  for (auto _ : state) {
    call(&t);
    benchmark::DoNotOptimize(t.c.data);
    benchmark::ClobberMemory();
  }
  set_rate(state, n);
}

// C += A x B through single-threaded OpenBLAS sgemm.
inline void sgemm_bench(benchmark::State& state, size_t alignment) {
  openblas_set_num_threads(1);
  block_triple_bench(state, alignment, [](block_triple* t) {
    const int32_t n = t->a.width;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f,
                t->a.data, n, t->b.data, n, 1.0f, t->c.data, n);
  });
}
