// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak: the multiply-then-add peak of this processor, measured with
// register-only independent chains (separate multiply and add instructions,
// as the block kernels use them), per instruction set this processor and
// its operating system support, on 1 and on p threads.
//
//   vantor_peak [threads]
//
// threads: a positive integer, by default the number of online processors.
// Prints one line per (instruction set, thread count), thread counts 1 and
// threads (only 1 when threads is 1):
//
//   <isa> threads=<p> <GFLOP/s, 2 decimals> GFLOP/s
//
// --help (or -h) prints the usage on standard output. Exit status 0; a bad
// argument is one line on standard error and exit 2; a thread that cannot
// start, 5; the usage that cannot be written, 6.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "platform/counter.h"
#include "platform/threads.h"
#include "tools/peak_chains.h"

float peak_chains_avx2(int64_t rounds);

namespace {

// Rounds per thread and timing: about a quarter of a second per thread on a
// core doing two multiplies and two adds per cycle at 3 GHz.
constexpr int64_t rounds = int64_t{1} << 26;
constexpr int tries = 3;

struct chain_job {
  micro_isa isa;
  float result;
};

uint32_t chain_worker(void* arg) {
  chain_job* job = static_cast<chain_job*>(arg);
  job->result = job->isa == micro_isa::avx2
                    ? peak_chains_avx2(rounds)
                    : run_chains<peak_sse2_vectors>(rounds);
  return 0;
}

// Best of `tries` wall-clock runs of p threads; GFLOP/s over all of them.
// False when a thread cannot start.
bool measure(micro_isa isa, int32_t p, double* gflops) {
  const int lanes = isa == micro_isa::avx2 ? 8 : 4;
  const double flops = 2.0 * peak_chain_num * lanes * double(rounds) * p;
  std::vector<chain_job> jobs(size_t(p), chain_job{isa, 0.0f});
  std::vector<thread_handle> handles(static_cast<size_t>(p));
  double best = 0.0;
  for (int t = 0; t < tries; ++t) {
    const int64_t start = counter_now();
    int32_t started = 0;
    for (; started < p; ++started)
      if (start_thread(&handles[started], chain_worker, &jobs[started]) != 0)
        break;
    join_threads(handles.data(), started);
    const int64_t end = counter_now();
    if (started < p) return false;
    const double seconds = double(end - start) / double(counter_frequency());
    if (seconds > 0 && flops / seconds / 1e9 > best)
      best = flops / seconds / 1e9;
  }
  *gflops = best;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = sysconf(_SC_NPROCESSORS_ONLN);
  if (threads < 1) threads = 1;
  if (argc > 2) {
    std::fprintf(stderr, "vantor_peak: usage: vantor_peak [threads]\n");
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    const char usage[] =
        "usage: vantor_peak [threads]\n"
        "Measures the multiply-then-add peak of this processor:\n"
        "independent register-only chains of separate multiplies and\n"
        "adds, per instruction set supported here, on 1 thread and on\n"
        "`threads` (an integer from 1 to 4096; default: all online\n"
        "processors). One line each:\n"
        "  <isa> threads=<p> <GFLOP/s> GFLOP/s\n"
        "Exit status: 0 done, 2 bad arguments, 5 a thread could not start,\n"
        "6 this text could not be written.\n";
    return std::fputs(usage, stdout) < 0 || std::fflush(stdout) != 0 ? 6 : 0;
  }
  if (argc == 2) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(argv[1], &end, 10);
    if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 ||
        value < 1 || value > 4096) {
      std::fprintf(stderr,
                   "vantor_peak: threads is '%s'; it must be an integer from "
                   "1 to 4096\n",
                   argv[1]);
      return 2;
    }
    threads = value;
  }
  for (micro_isa isa : {micro_isa::sse2, micro_isa::avx2}) {
    if (!micro_isa_supported(isa)) continue;
    for (long p : {1L, threads}) {
      double gflops = 0.0;
      if (!measure(isa, int32_t(p), &gflops)) {
        std::fprintf(stderr, "vantor_peak: cannot start %ld threads\n", p);
        return 5;
      }
      std::printf("%s threads=%ld %.2f GFLOP/s\n", micro_isa_name(isa), p,
                  gflops);
      if (threads == 1) break;
    }
  }
  std::fflush(stdout);
  return 0;
}
