// SPDX-License-Identifier: BSD-3-Clause
// vantor_peak: the peak of this processor, measured with register-only
// independent chains, per kind of chain this processor and its operating
// system support: separate multiply and add instructions as the block
// kernels use them (sse2, avx2), and fused multiply-adds as a library that
// fuses can use them (avx2-fma); on 1 and on p threads; then the
// theoretical peak of p processors beside it.
//
//   vantor_peak [threads]
//
// threads: a positive integer, by default the number of processors this
// process may run on (its affinity mask, as taskset sets it). Prints one
// line per (kind, thread count), thread counts 1 and threads (only 1 when
// threads is 1):
//
//   <kind> threads=<p> <GFLOP/s, 2 decimals> GFLOP/s
//
// and, where the processor's frequency is known (sysfs cpufreq's highest,
// else /proc/cpuinfo's), one last line
//
//   theoretical threads=<p> <GFLOP/s, 2 decimals> GFLOP/s (<how>)
//
// with p capped at the processors of the mask, and <how> the product it is:
// processors x GHz (and where that was read) x lanes x operations per
// instruction x instructions per cycle (two vector units a core assumed).
//
// --help (or -h) prints the usage on standard output. Exit status 0;
// otherwise one line on standard error and 2 for a bad argument, 5 when a
// thread cannot start, 6 when the usage or a line of results cannot be
// written to standard output (a full device, a closed pipe).
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "platform/counter.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tools/peak_chains.h"

float peak_chains_avx2(int64_t rounds);
float peak_chains_fma(int64_t rounds);

namespace {

// Rounds per thread and timing: about a quarter of a second per thread on a
// core doing two multiplies and two adds per cycle at 3 GHz.
constexpr int64_t rounds = int64_t{1} << 26;
constexpr int tries = 3;

enum class chain_kind { sse2, avx2, avx2_fma };

const char* kind_name(chain_kind kind) {
  switch (kind) {
    case chain_kind::sse2:
      return "sse2";
    case chain_kind::avx2:
      return "avx2";
    case chain_kind::avx2_fma:
      return "avx2-fma";
  }
  return "?";
}

int kind_lanes(chain_kind kind) { return kind == chain_kind::sse2 ? 4 : 8; }

bool kind_supported(chain_kind kind) {
  switch (kind) {
    case chain_kind::sse2:
      return micro_isa_supported(micro_isa::sse2);
    case chain_kind::avx2:
      return micro_isa_supported(micro_isa::avx2);
    case chain_kind::avx2_fma:
      return micro_isa_supported(micro_isa::avx2) &&
             __builtin_cpu_supports("fma");
  }
  return false;
}

struct chain_job {
  chain_kind kind;
  float result;
};

uint32_t chain_worker(void* arg) {
  chain_job* job = static_cast<chain_job*>(arg);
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
  }
  return 0;
}

// Best of `tries` wall-clock runs of p threads; GFLOP/s over all of them.
// False when a thread cannot start.
bool measure(chain_kind kind, int32_t p, double* gflops) {
  const double flops =
      2.0 * peak_chain_num * kind_lanes(kind) * double(rounds) * p;
  std::vector<chain_job> jobs(size_t(p), chain_job{kind, 0.0f});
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

// The highest frequency of processor 0 in GHz and where it was read:
// cpufreq's cpuinfo_max_freq (kHz), else the "cpu MHz" of /proc/cpuinfo
// (which a virtual machine may state below the clock it runs at); 0 when
// neither is readable.
double max_ghz(const char** source) {
  if (FILE* f = std::fopen(
          "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "r")) {
    long khz = 0;
    const bool read = std::fscanf(f, "%ld", &khz) == 1;
    std::fclose(f);
    if (read && khz > 0) {
      *source = "cpuinfo_max_freq";
      return double(khz) / 1e6;
    }
  }
  double mhz = 0.0;
  if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "cpu MHz", 7) == 0) {
        const char* colon = std::strchr(line, ':');
        if (colon) mhz = std::strtod(colon + 1, nullptr);
        break;
      }
    }
    std::fclose(f);
  }
  *source = "cpu MHz";
  return mhz > 0 ? mhz / 1e3 : 0.0;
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
        "adds (sse2, avx2) and fused multiply-adds (avx2-fma), on 1 thread\n"
        "and on `threads` (an integer from 1 to 4096; default: the\n"
        "processors of this process's affinity mask). One line each:\n"
        "  <kind> threads=<p> <GFLOP/s> GFLOP/s\n"
        "then, where the processor's frequency is known, the theoretical\n"
        "peak: theoretical threads=<p> <GFLOP/s> GFLOP/s (<how>)\n"
        "Exit status: 0 done, 2 bad arguments, 5 a thread could not start,\n"
        "6 this text or a result could not be written.\n";
    return write_line(usage);
  }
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
  for (chain_kind kind :
       {chain_kind::sse2, chain_kind::avx2, chain_kind::avx2_fma}) {
    if (!kind_supported(kind)) continue;
    widest = kind;
    for (long p : {1L, threads}) {
      double gflops = 0.0;
      if (!measure(kind, int32_t(p), &gflops))
        return make_failure(5, "cannot start %ld threads", p);
      const failure f = write_line(format_text("%s threads=%ld %.2f GFLOP/s\n",
                                               kind_name(kind), p, gflops));
      if (f.failed()) return f;
      if (threads == 1) break;
    }
  }
  const char* source = "";
  const double ghz = max_ghz(&source);
  if (ghz > 0) {
    // Two vector instructions a cycle a core; a fused one is two operations.
    const long used = threads < cpus ? threads : cpus;
    const int lanes = kind_lanes(widest);
    const int ops = widest == chain_kind::avx2_fma ? 2 : 1;
    const double gflops = double(used) * ghz * lanes * ops * 2;
    return write_line(format_text(
        "theoretical threads=%ld %.2f GFLOP/s (%ld processors x %.2f GHz "
        "(%s) x %d lanes x %d operations x 2 a cycle)\n",
        threads, gflops, used, ghz, source, lanes, ops));
  }
  return failure{};
}

}  // namespace

int main(int argc, char** argv) {
  const failure f = run_peak(argc, argv);
  return f.failed() ? write_failure("vantor_peak", f) : 0;
}
