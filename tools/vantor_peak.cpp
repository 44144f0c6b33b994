// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak: the peak of this processor, measured with register-only
// independent chains, per kind of chain this processor and its operating
// system support (platform/cpu.h answers): separate multiply and add
// instructions as the block kernels use them (sse2, avx2, avx512), and fused
// multiply-adds as a library that fuses can use them (avx2-fma, avx512-fma);
// on 1 and on p threads; then the theoretical peak of p processors beside it.
//
//   vantor_peak [threads]
//
// threads: a positive integer, by default the number of processors this
// process may run on (its affinity mask, as taskset sets it). Prints one
// line per (kind, thread count), kinds in the order above with each fused
// kind after its multiply-then-add one, thread counts 1 and threads (only 1
// when threads is 1):
//
//   <kind> threads=<p> <GFLOP/s, 2 decimals> GFLOP/s
//
// and one last line
//
//   theoretical threads=<p> <GFLOP/s, 2 decimals> GFLOP/s (<how>)
//
// with p capped at the processors of the mask, and <how> the product it is:
// processors x GHz (measured) x lanes x operations per instruction x
// instructions per cycle, for the widest kind (two vector instructions a
// cycle a core assumed: two fused multiply-adds, or two multiplies and two
// adds on processors that issue them apart). The clock is measured, never
// read from a file: right after its chains every thread times a chain of
// dependent integer adds of two registers, one cycle each on every x86-64
// processor, against the monotonic counter (the shortest of several short
// runs, so that an interrupted one does not count); the highest of all those
// samples is the clock. Every sample is taken on a processor that has just
// run a measured chain, so the product is never below a rate measured beside
// it (unless the processor issues more than two vector instructions a cycle).
//
// --help (or -h) prints the usage and --version the program's version on
// standard output. Exit status 0; otherwise one line on standard error and 2
// for a bad argument, 5 when a thread cannot start, 6 when the usage, the
// version or a line of results cannot be written to standard output (a full
// device, a closed pipe).
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/counter.h"
#include "platform/cpu.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tools/peak_chains.h"

float peak_chains_avx2(int64_t rounds);
float peak_chains_fma(int64_t rounds);
float peak_chains_avx512(int64_t rounds);
float peak_chains_avx512_fma(int64_t rounds);

namespace {

// Rounds per thread and timing: about a tenth of a second per thread on a
// core that issues two vector instructions of each kind a cycle at 4 GHz.
constexpr int64_t rounds = int64_t{1} << 26;
constexpr int tries = 3;

enum class chain_kind { sse2, avx2, avx2_fma, avx512, avx512_fma };

constexpr chain_kind all_kinds[] = {chain_kind::sse2, chain_kind::avx2,
                                    chain_kind::avx2_fma, chain_kind::avx512,
                                    chain_kind::avx512_fma};

const char* kind_name(chain_kind kind) {
  switch (kind) {
    case chain_kind::sse2:
      return "sse2";
    case chain_kind::avx2:
      return "avx2";
    case chain_kind::avx2_fma:
      return "avx2-fma";
    case chain_kind::avx512:
      return "avx512";
    case chain_kind::avx512_fma:
      return "avx512-fma";
  }
  return "?";
}

int kind_lanes(chain_kind kind) {
  switch (kind) {
    case chain_kind::sse2:
      return 4;
    case chain_kind::avx2:
    case chain_kind::avx2_fma:
      return 8;
    case chain_kind::avx512:
    case chain_kind::avx512_fma:
      return 16;
  }
  return 0;
}

bool kind_fused(chain_kind kind) {
  return kind == chain_kind::avx2_fma || kind == chain_kind::avx512_fma;
}

bool kind_supported(chain_kind kind) {
  const cpu_features& cpu = cpu_features_of();
  switch (kind) {
    case chain_kind::sse2:
      return cpu.sse2;
    case chain_kind::avx2:
      return cpu.avx2;
    case chain_kind::avx2_fma:
      return cpu.fma;
    case chain_kind::avx512:
    case chain_kind::avx512_fma:
      return cpu.avx512;
  }
  return false;
}

// One sample of this processor's clock in cycles a second: the shortest of
// `runs` runs of 64 x `loops` dependent integer adds of two registers (each
// waits for the one before; one cycle each on every x86-64 processor, and
// no processor folds an add of a register it does not know), timed against
// the monotonic counter. A run of about a quarter of a millisecond is
// rarely interrupted, and the shortest of 16 leaves out those that were.
double clock_sample() {
  constexpr int64_t loops = int64_t{1} << 14;
  constexpr int runs = 16;
  uint64_t x = 0;
  const uint64_t step = 1;
  int64_t shortest = 0;
  for (int r = 0; r < runs; ++r) {
    const int64_t start = counter_now();
    for (int64_t i = 0; i < loops; ++i) {
#define VANTOR_ADD "add %1, %0\n\t"
#define VANTOR_ADD8                                                            \
  VANTOR_ADD VANTOR_ADD VANTOR_ADD VANTOR_ADD VANTOR_ADD VANTOR_ADD VANTOR_ADD \
      VANTOR_ADD
      __asm__ volatile(VANTOR_ADD8 VANTOR_ADD8 VANTOR_ADD8 VANTOR_ADD8
                           VANTOR_ADD8 VANTOR_ADD8 VANTOR_ADD8 VANTOR_ADD8
                       : "+r"(x)
                       : "r"(step));
#undef VANTOR_ADD8
#undef VANTOR_ADD
    }
    const int64_t ticks = counter_now() - start;
    if (ticks > 0 && (shortest == 0 || ticks < shortest)) shortest = ticks;
  }
  if (shortest <= 0) return 0.0;
  return 64.0 * double(loops) * double(counter_frequency()) / double(shortest);
}

struct chain_job {
  chain_kind kind;
  float result;
  int64_t start, end;  // of the chains
  double hz;           // the clock sample taken right after them
};

uint32_t chain_worker(void* arg) {
  chain_job* job = static_cast<chain_job*>(arg);
  job->start = counter_now();
  switch (job->kind) {
    case chain_kind::sse2:
      job->result = run_chains<peak_sse2_vectors>(rounds);
      break;
    case chain_kind::avx2:
      job->result = peak_chains_avx2(rounds);
      break;
    case chain_kind::avx2_fma:
      job->result = peak_chains_fma(rounds);
      break;
    case chain_kind::avx512:
      job->result = peak_chains_avx512(rounds);
      break;
    case chain_kind::avx512_fma:
      job->result = peak_chains_avx512_fma(rounds);
      break;
  }
  job->end = counter_now();
  job->hz = clock_sample();
  return 0;
}

// Best of `tries` runs of p threads: GFLOP/s over all of them, from the
// first thread's start of its chains to the last one's end. *highest_hz
// is raised to every clock sample the threads took. False when a thread
// cannot start.
bool measure(chain_kind kind, int32_t p, double* gflops, double* highest_hz) {
  const double flops =
      2.0 * peak_chain_num * kind_lanes(kind) * double(rounds) * p;
  std::vector<chain_job> jobs(size_t(p), chain_job{kind, 0.0f, 0, 0, 0.0});
  std::vector<thread_handle> handles(static_cast<size_t>(p));
  double best = 0.0;
  for (int t = 0; t < tries; ++t) {
    int32_t started = 0;
    for (; started < p; ++started)
      if (start_thread(&handles[started], chain_worker, &jobs[started]) != 0)
        break;
    join_threads(handles.data(), started);
    if (started < p) return false;
    int64_t first = jobs[0].start, last = jobs[0].end;
    for (const chain_job& job : jobs) {
      first = job.start < first ? job.start : first;
      last = job.end > last ? job.end : last;
      if (job.hz > *highest_hz) *highest_hz = job.hz;
    }
    const double seconds = double(last - first) / double(counter_frequency());
    if (seconds > 0 && flops / seconds / 1e9 > best)
      best = flops / seconds / 1e9;
  }
  *gflops = best;
  return true;
}

// The processors of this process's affinity mask (1 when unknown).
long mask_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// One line of results on standard output as soon as it is known.
failure write_line(const std::string& line) {
  if (write_standard_output(line.data(), line.size())) return failure{};
  return make_failure(6, "cannot write the results to standard output: %s",
                      std::strerror(errno));
}

// The measurements and the theoretical peak; the first failure ends the run.
failure run_peak(int argc, char** argv) {
  ignore_broken_pipes();
  const long cpus = mask_cpus();
  long threads = cpus;
  if (argc > 2) return failure{2, "usage: vantor_peak [threads]"};
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    const char usage[] =
        "usage: vantor_peak [threads]\n"
        "Measures the peak of this processor with independent register-only\n"
        "chains, per kind this processor supports: separate multiplies and\n"
        "adds (sse2, avx2, avx512) and fused multiply-adds (avx2-fma,\n"
        "avx512-fma), on 1 thread and on `threads` (an integer from 1 to\n"
        "4096; default: the processors of this process's affinity mask).\n"
        "One line each:\n"
        "  <kind> threads=<p> <GFLOP/s> GFLOP/s\n"
        "then the theoretical peak of the widest kind at the clock measured\n"
        "with a chain of dependent integer adds on each thread:\n"
        "  theoretical threads=<p> <GFLOP/s> GFLOP/s (<how>)\n"
        "--version prints the version.\n"
        "Exit status: 0 done, 2 bad arguments, 5 a thread could not start,\n"
        "6 this text or a result could not be written.\n";
    return write_line(usage);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    return write_line(std::string("vantor_peak ") + VANTOR_VERSION + "\n");
  if (argc == 2) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(argv[1], &end, 10);
    if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 ||
        value < 1 || value > 4096)
      return make_failure(
          2, "threads is '%s'; it must be an integer from 1 to 4096", argv[1]);
    threads = value;
  }
  chain_kind widest = chain_kind::sse2;
  double highest_hz = 0.0;
  for (chain_kind kind : all_kinds) {
    if (!kind_supported(kind)) continue;
    widest = kind;
    for (long p : {1L, threads}) {
      double gflops = 0.0;
      if (!measure(kind, int32_t(p), &gflops, &highest_hz))
        return make_failure(5, "cannot start %ld threads", p);
      const failure f = write_line(format_text("%s threads=%ld %.2f GFLOP/s\n",
                                               kind_name(kind), p, gflops));
      if (f.failed()) return f;
      if (threads == 1) break;
    }
  }
  // Two vector instructions a cycle a core; a fused one is two operations.
  const long used = threads < cpus ? threads : cpus;
  const double ghz = highest_hz / 1e9;
  const int lanes = kind_lanes(widest);
  const int ops = kind_fused(widest) ? 2 : 1;
  const double gflops = double(used) * ghz * lanes * ops * 2;
  return write_line(
      format_text("theoretical threads=%ld %.2f GFLOP/s (%ld processors x "
                  "%.2f GHz (measured) x %d lanes x %d operations x 2 a "
                  "cycle)\n",
                  threads, gflops, used, ghz, lanes, ops));
}

}  // namespace

int main(int argc, char** argv) {
  const failure f = run_peak(argc, argv);
  return f.failed() ? write_failure("vantor_peak", f) : 0;
}
