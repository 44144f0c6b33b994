// SPDX-License-Identifier: BSD-3-Clause
// The loader on a 2048 x 2048 file at several block widths, against one
// fread of the whole file into one buffer. The file is read from the page
// cache, so both measure the copy, not the disk.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "matrix/block_matrix.h"

namespace {

const int32_t side = 2048;

const std::string& matrix_file() {
  static const std::string path = [] {
    std::string p =
        "/tmp/vantor-store-bench-" + std::to_string(getpid()) + ".matrix";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(&side, 4, 1, f);
    std::fwrite(&side, 4, 1, f);
    std::vector<float> row(side);
    for (int32_t r = 0; r < side; ++r) {
      for (int32_t c = 0; c < side; ++c) row[c] = float((r * 31 + c) % 97);
      std::fwrite(row.data(), 4, side, f);
    }
    std::fclose(f);
    std::atexit([] { unlink(matrix_file().c_str()); });
    return p;
  }();
  return path;
}

void load_blocked(benchmark::State& state) {
  const int32_t E = int32_t(state.range(0));
  const std::string& path = matrix_file();
  for (auto _ : state) {
    block_matrix* m = nullptr;
    std::string message;
    if (load_block_matrix(path.c_str(), E, 0, &m, &message) != store_status::ok)
      state.SkipWithError(message.c_str());
    benchmark::DoNotOptimize(m);
    state.PauseTiming();
    free_block_matrix(m);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * side * side);
}

// One fread of the whole file into one buffer. `fresh` maps new pages for the
// buffer on every load, as a load into new storage must have: the read faults
// them in, as it does the loader's block storage. Otherwise the buffer is
// allocated and touched once, and only the copy is measured.
void read_whole_file(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  const std::string& path = matrix_file();
  const size_t bytes = 8 + size_t{4} * side * side;
  std::vector<char> warm(fresh ? 0 : bytes);
  for (auto _ : state) {
    char* buffer =
        fresh ? static_cast<char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))
              : warm.data();
    FILE* f = std::fopen(path.c_str(), "rb");
    size_t got = std::fread(buffer, 1, bytes, f);
    std::fclose(f);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(buffer);
    if (fresh) {
      state.PauseTiming();
      munmap(buffer, bytes);
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4 * side * side);
}

BENCHMARK(load_blocked)
    ->Arg(4)
    ->Arg(64)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_whole_file)
    ->ArgName("fresh")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
