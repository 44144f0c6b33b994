// SPDX-License-Identifier: BSD-3-Clause
// The micro kernel on each path this host supports, vantor_sse's tile kernel
// and single-threaded OpenBLAS sgemm, all forming C += A x B: on one block
// triple in cache (W 64, 128, 256) and on the whole product of N x N
// matrices (N 1024, 2048) cut into blocks of W (64 to 512) and run by one
// worker as vantor_micro's workers run it, under each schedule. After the
// runs a table gives each case's GFLOP/s (the median of its repetitions:
// run with --benchmark_repetitions=7
// --benchmark_enable_random_interleaving=true), its ratio to sgemm at the
// same N in this run, and its fraction
// of the multiply-then-add peak of its instruction set on one thread (the
// figure vantor_peak prints). Compare ratios of one run, never absolute
// figures across runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kernel_micro/micro_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "platform/counter.h"
#include "platform/memory.h"
#include "tools/peak_chains.h"
#include "worker/mul_task.h"

float peak_chains_avx2(int64_t rounds);
float peak_chains_avx512(int64_t rounds);

namespace {

// Three N x N blocked matrices, as the programs hold them.
struct blocked_triple {
  block_matrix *a = nullptr, *b = nullptr, *c = nullptr;
  blocked_triple(int32_t n, int32_t width) {
    std::string message;
    for (block_matrix** m : {&a, &b, &c}) {
      if (new_zero_block_matrix(n, n, width, 64, m, &message) !=
          store_status::ok) {
        std::fprintf(stderr, "micro_bench: %s\n", message.c_str());
        std::exit(5);
      }
    }
    for (block_matrix* m : {a, b}) {
      const int32_t blocks = m->block_row_num * m->block_col_num;
      for (int32_t i = 0; i < blocks; ++i) {
        const matrix_block& block = m->blocks[i];
        for (int32_t e = 0; e < block.width * block.height; ++e)
          block.data[e] = bench_value(e + i);
      }
    }
  }
  ~blocked_triple() {
    free_block_matrix(a);
    free_block_matrix(b);
    free_block_matrix(c);
  }
};

struct workspace {
  void* data;
  explicit workspace(int32_t edge)
      : data(allocate_storage(micro_workspace_bytes(edge), 64)) {}
  ~workspace() { release_storage(data); }
};

void micro_block(benchmark::State& state, micro_isa isa) {
  workspace ws(int32_t(state.range(0)));
  block_triple_bench(state, 64, [isa, &ws](block_triple* t) {
    micro_multiply_on(isa, &t->a, &t->b, &t->c, ws.data);
  });
}

void sse_block(benchmark::State& state) {
  block_triple_bench(
      state, 64, [](block_triple* t) { sse_tile_kernel(&t->a, &t->b, &t->c); });
}

void sgemm_dense(benchmark::State& state) { sgemm_bench(state, 64); }

// The micro kernel's whole product of N x N blocked matrices (N, W =
// state.range(0), range(1)) on one worker, as vantor_micro's workers run
// it: on a path, under a schedule.
void micro_whole(benchmark::State& state, micro_isa isa,
                 work_schedule schedule) {
  const int32_t n = int32_t(state.range(0));
  const int32_t width = int32_t(state.range(1));
  blocked_triple t(n, width);
  workspace ws(width);
  mul_task task{t.a, t.b, t.c, 0, 1, 0, 1};
  task.workspace = ws.data;
  for (auto _ : state) {
    micro_run_share(isa, schedule, &task);
    benchmark::ClobberMemory();
  }
  set_rate(state, n);
}

void sse_whole(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  blocked_triple t(n, int32_t(state.range(1)));
  const mul_task task{t.a, t.b, t.c, 0, 1, 0, 1};
  for (auto _ : state) {
    run_mul_task<sse_kernel>(&task);
    benchmark::ClobberMemory();
  }
  set_rate(state, n);
}

// Collects each case's GFLOP/s beside the usual console output, then prints
// the table of ratios.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  explicit ratio_reporter(std::map<std::string, double> peaks)
      : peaks_(std::move(peaks)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("GFLOP/s");
      if (it == run.counters.end() || run.run_type != Run::RT_Iteration)
        continue;
      const std::string name = run.run_name.str();
      if (gflops_.find(name) == gflops_.end()) order_.push_back(name);
      gflops_[name].push_back(it->second.value);
    }
  }
  // The median of a case's repetitions.
  double median(const std::string& name) {
    std::vector<double> v = gflops_[name];
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-30s %5s %9s %9s %9s\n", "case", "runs", "GFLOP/s",
                "x sgemm", "x peak");
    for (const std::string& name : order_) {
      const size_t slash = name.find('/');
      const std::string family = name.substr(0, slash);
      const std::string size = name.substr(slash + 1);
      const std::string n = size.substr(0, size.find('/'));
      const std::string group = family.substr(0, family.find('_'));
      const std::string base = group + "_sgemm/" + n;
      const double g = median(name);
      const double s = gflops_.count(base) ? median(base) : 0.0;
      std::printf("%-30s %5zu %9.2f", name.c_str(), gflops_[name].size(), g);
      if (s > 0) {
        std::printf(" %9.3f", g / s);
      } else {
        std::printf(" %9s", "-");
      }
      // The path a case ran: the table's name between "micro_" and the
      // next '_' (vantor_sse's kernel is judged against sse2's peak).
      std::string isa = family.find("sse") != std::string::npos ? "sse2" : "";
      for (int32_t i = 0; i < micro_path_count; ++i) {
        const std::string path = micro_path_table[i]->name;
        const std::string tag = "micro_" + path;
        const size_t at = family.find(tag);
        if (at != std::string::npos && (at + tag.size() == family.size() ||
                                        family[at + tag.size()] == '_'))
          isa = path;
      }
      if (!isa.empty() && peaks_[isa] > 0) {
        std::printf(" %9.3f\n", g / peaks_[isa]);
      } else {
        std::printf(" %9s\n", "-");
      }
    }
    for (const auto& peak : peaks_)
      std::printf("peak %s threads=1 %.2f GFLOP/s\n", peak.first.c_str(),
                  peak.second);
  }

 private:
  std::map<std::string, double> peaks_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<double>> gflops_;
};

// The multiply-then-add peak of one thread, as vantor_peak measures it.
// 0 for a path with no chain here.
double peak_gflops(const micro_path_entry& path) {
  constexpr int64_t rounds = int64_t{1} << 24;
  float (*chains)(int64_t) = nullptr;
  if (path.isa == micro_isa::sse2) chains = &run_chains<peak_sse2_vectors>;
  if (path.isa == micro_isa::avx2) chains = &peak_chains_avx2;
  if (path.isa == micro_isa::avx512) chains = &peak_chains_avx512;
  if (chains == nullptr) return 0.0;
  const int lanes = path.vector_floats;
  double best = 0.0;
  for (int t = 0; t < 3; ++t) {
    const int64_t start = counter_now();
    volatile float sink = chains(rounds);
    (void)sink;
    const double seconds =
        double(counter_now() - start) / double(counter_frequency());
    const double g =
        2.0 * peak_chain_num * lanes * double(rounds) / seconds / 1e9;
    if (g > best) best = g;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, double> peaks;
  for (int32_t i = 0; i < micro_path_count; ++i) {
    const micro_path_entry& path = *micro_path_table[i];
    if (!path.supported()) continue;
    const micro_isa isa = path.isa;
    const std::string name = path.name;
    benchmark::RegisterBenchmark(("block_micro_" + name).c_str(), micro_block,
                                 isa)
        ->Arg(64)
        ->Arg(128)
        ->Arg(256);
    for (work_schedule schedule : {work_schedule::rows, work_schedule::tiles}) {
      benchmark::RegisterBenchmark(
          ("whole_micro_" + name + "_" + work_schedule_name(schedule)).c_str(),
          micro_whole, isa, schedule)
          ->ArgsProduct({{1024, 2048}, {64, 128, 256, 512}})
          ->Unit(benchmark::kMillisecond);
    }
    peaks[name] = peak_gflops(path);
  }
  benchmark::RegisterBenchmark("block_sse", sse_block)
      ->Arg(64)
      ->Arg(128)
      ->Arg(256);
  benchmark::RegisterBenchmark("block_sgemm", sgemm_dense)
      ->Arg(64)
      ->Arg(128)
      ->Arg(256);
  benchmark::RegisterBenchmark("whole_sse", sse_whole)
      ->ArgsProduct({{1024, 2048}, {128}})
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("whole_sgemm", sgemm_dense)
      ->Arg(1024)
      ->Arg(2048)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter(peaks);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
