// SPDX-License-Identifier: BSD-3-Clause
// vantor_stream: the sustained bandwidth of this machine's data caches and
// main memory, for a read-only stream and an in-place read-write stream, on
// 1 thread and on every processor this process may run on.
//
//   vantor_stream [--trials K] [--min-ms M] [threads]
//
// threads: 1 up to the processors of the affinity mask (by default all of
// them); thread i runs on the i-th processor of the mask. Each figure is the
// best of K trials (default 5) of M milliseconds or more (default 50). The
// working sets come from the cache description in sysfs (platform/
// caches.h says how). Prints the data caches of the mask's first processor,
// then one line per (thread count, level, stream), thread counts 1 and
// threads (only 1 when threads is 1), levels ascending, read before
// readwrite, and at the memory level a triad last:
//
//   cache level=<k> type=<Data|Unified> size=<bytes> shared_cpus=<list>
//   <read|readwrite|triad> level=<L1|L2|L3|memory> threads=<p>
//       bytes=<per thread> isa=<sse2|avx2|avx512|plain> <GB/s, 2 decimals>
//       GB/s
//                                                        (one line)
//
// GB/s is 10^9 bytes a second over all threads: a read pass moves `bytes`
// per thread, a read-write pass 2 x `bytes` (each element read and written),
// a triad pass 24 bytes per element of its three double arrays of
// bytes / 24 elements each (STREAM's count: a[j] = b[j] + q * c[j], the
// write's read for ownership not counted). The read and read-write streams
// are vector loops of the isa named, the widest this processor and its
// operating system run (platform/cpu.h: avx512, else avx2, else sse2); the
// triad is a plain loop (isa=plain), the independent figure to hold the
// others against.
//
// This is its own program beside vantor_peak: its streams need buffers, a
// first touch on each thread's own processor and per-level sizes from sysfs,
// where vantor_peak's chains never touch memory at all.
//
// Before its first line it starts, for each thread count, as many threads
// as it measures with, each holding the largest buffer it streams over at
// that count, all at once: a buffer or a thread that cannot be had ends the
// run with status 5 before anything is printed, never under a partial
// table.
//
// --help (or -h) prints the usage and --version the program's version on
// standard output. Exit status 0; 2 a bad argument; 3 no readable cache
// description; 5 a buffer or a thread that cannot be had; 6 standard output
// that cannot be written. Each failure is one line on standard error.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/caches.h"
#include "platform/counter.h"
#include "platform/cpu.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "tools/stream_loops.h"

float stream_read_avx2(const float* x, size_t n);
void stream_update_avx2(float* x, size_t n);
float stream_read_avx512(const float* x, size_t n);
void stream_update_avx512(float* x, size_t n);

namespace {

enum stream_exit : int {
  stream_ok = 0,
  stream_bad_arguments = 2,
  stream_no_caches = 3,
  stream_no_resources = 5,
  stream_output_failed = 6,
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "vantor_stream: %s\n", printable(message).c_str());
  return status;
}

enum class stream_kind { read, readwrite, triad };

// The vectors of the read and read-write streams.
enum class stream_isa { sse2, avx2, avx512 };

const char* isa_name(stream_isa isa) {
  return isa == stream_isa::avx512 ? "avx512"
         : isa == stream_isa::avx2 ? "avx2"
                                   : "sse2";
}

// The widest vectors this processor and its operating system run.
stream_isa widest_isa() {
  if (cpu_runs_avx512()) return stream_isa::avx512;
  if (cpu_runs_avx2()) return stream_isa::avx2;
  return stream_isa::sse2;
}

// The triad, STREAM's way: a[j] = b[j] + q * c[j] on three arrays of
// doubles, a plain loop left to the compiler, counted as 24 bytes an element
// (two reads and a write; the write's read for ownership is not counted).
// The independent figure the read and read-write streams are held against.
void triad_pass(double* a, const double* b, const double* c, size_t n) {
  const double q = 3.0;
  for (size_t j = 0; j < n; ++j) a[j] = b[j] + q * c[j];
}

// The elements of each triad array in a buffer of `bytes`.
size_t triad_elements(uint64_t bytes) { return size_t(bytes / 24); }

// The bytes a pass moves, as counted in the GB/s figure.
double moved_per_pass(stream_kind kind, uint64_t bytes) {
  if (kind == stream_kind::read) return double(bytes);
  if (kind == stream_kind::readwrite) return 2.0 * double(bytes);
  return 24.0 * double(triad_elements(bytes));
}

const char* kind_name(stream_kind kind) {
  return kind == stream_kind::read        ? "read"
         : kind == stream_kind::readwrite ? "readwrite"
                                          : "triad";
}

// Everything the threads of one measurement share.
struct measurement {
  stream_kind kind;
  stream_isa isa;
  bool rehearsal = false;  // only take the buffers and the threads
  uint64_t bytes;          // per thread
  int trials;
  int64_t min_ticks;
  int32_t threads;
  std::atomic<int> arrived{0};
  std::atomic<int> generation{0};
  std::atomic<int64_t> passes{0};
  std::atomic<bool> failed{false};
  // 0 while threads are being started, 1 once all are, -1 when one could
  // not be: the started ones then end at once.
  std::atomic<int> launched{0};
};

struct stream_job {
  measurement* m;
  int index;  // 0 finds the passes per trial
  int cpu;
  std::vector<int64_t> start, end;  // per trial
  float sink = 0.0f;
};

void barrier(measurement* m) {
  const int gen = m->generation.load(std::memory_order_acquire);
  if (m->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == m->threads) {
    m->arrived.store(0, std::memory_order_relaxed);
    m->generation.fetch_add(1, std::memory_order_release);
    return;
  }
  for (int spin = 0; m->generation.load(std::memory_order_acquire) == gen;
       ++spin)
    if (spin > 1000) sched_yield();
}

void pass(const measurement* m, float* x, size_t n, float* sink) {
  if (m->kind == stream_kind::triad) {
    const size_t e = triad_elements(m->bytes);
    double* a = reinterpret_cast<double*>(x);
    triad_pass(a, a + e, a + 2 * e, e);
    *sink += float(a[e / 2]);
  } else if (m->kind == stream_kind::read) {
    *sink += m->isa == stream_isa::avx512 ? stream_read_avx512(x, n)
             : m->isa == stream_isa::avx2
                 ? stream_read_avx2(x, n)
                 : read_pass<stream_sse2_vectors>(x, n);
  } else if (m->isa == stream_isa::avx512) {
    stream_update_avx512(x, n);
  } else if (m->isa == stream_isa::avx2) {
    stream_update_avx2(x, n);
  } else {
    update_pass<stream_sse2_vectors>(x, n);
  }
}

// On its own processor: allocates and first-touches its buffer and warms it
// with one pass; then thread 0 alone doubles the passes until a trial lasts
// min_ticks; then the trials, each started by a barrier. Every thread
// reaches every barrier, also one whose buffer could not be had. A
// rehearsal only holds its buffer until every thread has taken its own.
uint32_t stream_worker(void* arg) {
  stream_job* job = static_cast<stream_job*>(arg);
  measurement* m = job->m;
  int go;
  while ((go = m->launched.load(std::memory_order_acquire)) == 0) sched_yield();
  if (go < 0) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(job->cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  const size_t n = size_t(m->bytes / sizeof(float));
  float* x = static_cast<float*>(allocate_storage(m->bytes, 4096));
  if (x == nullptr) {
    m->failed.store(true);
  } else if (!m->rehearsal) {
    if (m->kind == stream_kind::triad) {
      double* d = reinterpret_cast<double*>(x);
      std::fill(d, d + 3 * triad_elements(m->bytes), 1.0);
    } else {
      std::fill(x, x + n, 1.0f);
    }
    pass(m, x, n, &job->sink);
  }
  barrier(m);
  if (job->index == 0 && !m->failed.load() && !m->rehearsal) {
    int64_t passes = 1;
    while (true) {
      const int64_t t0 = counter_now();
      for (int64_t p = 0; p < passes; ++p) pass(m, x, n, &job->sink);
      if (counter_now() - t0 >= m->min_ticks || passes >= (int64_t{1} << 40))
        break;
      passes *= 2;
    }
    m->passes.store(passes);
  }
  barrier(m);
  const int64_t passes = m->failed.load() ? 0 : m->passes.load();
  for (int t = 0; t < m->trials; ++t) {
    barrier(m);
    job->start[size_t(t)] = counter_now();
    for (int64_t p = 0; p < passes; ++p) pass(m, x, n, &job->sink);
    job->end[size_t(t)] = counter_now();
  }
  release_storage(x);
  return 0;
}

// Best over the trials of all threads' bytes over the time from the first
// thread's start to the last one's end, in GB/s. Returns stream_ok or the
// status of a failure, with the reason in *error.
// A rehearsal (trials 0) only starts the threads and takes their buffers.
int measure(stream_kind kind, stream_isa isa, uint64_t bytes,
            const std::vector<int>& cpus, int trials, double min_ms,
            double* gbps, std::string* error) {
  measurement m;
  m.kind = kind;
  m.isa = isa;
  m.rehearsal = trials == 0;
  m.bytes = bytes;
  m.trials = trials;
  m.min_ticks = int64_t(min_ms * 1e-3 * double(counter_frequency()));
  m.threads = int32_t(cpus.size());
  std::vector<stream_job> jobs;
  jobs.reserve(cpus.size());
  for (size_t i = 0; i < cpus.size(); ++i)
    jobs.push_back(stream_job{&m, int(i), cpus[i],
                              std::vector<int64_t>(size_t(trials)),
                              std::vector<int64_t>(size_t(trials)), 0.0f});
  std::vector<thread_handle> handles(cpus.size());
  int32_t started = 0;
  int why = 0;
  for (; started < m.threads; ++started) {
    why = start_thread(&handles[size_t(started)], stream_worker,
                       &jobs[size_t(started)]);
    if (why != 0) break;
  }
  if (started < m.threads) {
    m.launched.store(-1, std::memory_order_release);
    join_threads(handles.data(), started);
    *error = format_text("cannot start thread %d of %zu: %s (%s)", started + 1,
                         cpus.size(), std::strerror(why), thread_limits_text());
    return stream_no_resources;
  }
  m.launched.store(1, std::memory_order_release);
  join_threads(handles.data(), started);
  if (m.failed.load()) {
    *error = format_text("cannot allocate %llu bytes for each of %zu threads",
                         (unsigned long long)bytes, cpus.size());
    return stream_no_resources;
  }
  if (m.rehearsal) return stream_ok;
  const double moved = moved_per_pass(kind, bytes) * double(m.passes.load()) *
                       double(cpus.size());
  double best = 0.0;
  for (int t = 0; t < trials; ++t) {
    int64_t first = jobs[0].start[size_t(t)], last = jobs[0].end[size_t(t)];
    for (const stream_job& j : jobs) {
      first = std::min(first, j.start[size_t(t)]);
      last = std::max(last, j.end[size_t(t)]);
    }
    const double seconds = double(last - first) / double(counter_frequency());
    if (seconds > 0) best = std::max(best, moved / seconds / 1e9);
  }
  *gbps = best;
  return stream_ok;
}

bool read_count(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || v < low ||
      v > high)
    return false;
  *value = v;
  return true;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(cpus[i]);
    if (j > i) out += "-" + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

bool print_line(const std::string& line) {
  return std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) allowed.push_back(c);
  }
  if (allowed.empty())
    allowed.push_back(sched_getcpu() < 0 ? 0 : sched_getcpu());
  long threads = long(allowed.size());
  long trials = 5;
  double min_ms = 50;
  const char* usage =
      "usage: vantor_stream [--trials K] [--min-ms M] [threads]";
  bool have_threads = false;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    const std::string text =
        std::string(usage) +
        "\nMeasures the bandwidth of each data cache level and of main memory\n"
        "for a read-only and an in-place read-write stream, on 1 thread and\n"
        "on `threads` (default: the processors of this process's affinity\n"
        "mask), with working sets sized from the cache description in sysfs;\n"
        "each figure the best of K trials (default 5) of at least M ms\n"
        "(default 50). Prints the caches, then one line per measurement:\n"
        "  cache level=<k> type=<type> size=<bytes> shared_cpus=<list>\n"
        "  <read|readwrite|triad> level=<L1|L2|L3|memory> threads=<p> "
        "bytes=<b> isa=<isa> <GB/s> GB/s\n"
        "The streams use the widest vectors this processor runs (sse2, avx2\n"
        "or avx512); the triad is a plain loop. --version prints the\n"
        "version.\n"
        "Exit status: 0 done, 2 bad arguments, 3 no cache description, 5 a\n"
        "buffer or thread could not be had (before any line is printed), 6\n"
        "output could not be written.\n";
    if (!print_line(text))
      return fail(stream_output_failed,
                  std::string("cannot write to standard output: ") +
                      std::strerror(errno));
    return stream_ok;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    if (!print_line(std::string("vantor_stream ") + VANTOR_VERSION + "\n"))
      return fail(stream_output_failed,
                  std::string("cannot write to standard output: ") +
                      std::strerror(errno));
    return stream_ok;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trials" || arg == "--min-ms") {
      if (i + 1 >= argc)
        return fail(stream_bad_arguments, arg + " needs a value; " + usage);
      long value = 0;
      if (!read_count(argv[i + 1], 1, arg == "--trials" ? 1000 : 600000,
                      &value))
        return fail(stream_bad_arguments,
                    arg + " is '" + argv[i + 1] +
                        "'; it must be an integer from 1 to " +
                        (arg == "--trials" ? "1000" : "600000"));
      if (arg == "--trials")
        trials = value;
      else
        min_ms = double(value);
      ++i;
      continue;
    }
    if (have_threads) return fail(stream_bad_arguments, usage);
    if (!read_count(argv[i], 1, long(allowed.size()), &threads))
      return fail(stream_bad_arguments,
                  std::string("threads is '") + argv[i] +
                      "'; it must be an integer from 1 to " +
                      std::to_string(allowed.size()) +
                      ", the processors this process may run on (" +
                      cpu_list_text(allowed) + ")");
    have_threads = true;
  }

  // The caches of every processor in use, from sysfs.
  std::vector<std::vector<cache_level>> caches_of;
  for (long i = 0; i < threads; ++i) {
    std::vector<cache_level> caches;
    std::string error;
    if (!read_caches(
            "/sys/devices/system/cpu/cpu" + std::to_string(allowed[size_t(i)]),
            &caches, &error))
      return fail(stream_no_caches, error);
    caches_of.push_back(std::move(caches));
  }

  // The working sets of each thread count; then, before the first line,
  // the threads of each count holding the largest of its buffers at once.
  const stream_isa isa = widest_isa();
  std::vector<long> counts = {1L};
  if (threads != 1) counts.push_back(threads);
  std::vector<std::vector<working_set>> sets_of;
  for (long p : counts) {
    const std::vector<int> cpus(allowed.begin(), allowed.begin() + p);
    const std::vector<std::vector<cache_level>> used(caches_of.begin(),
                                                     caches_of.begin() + p);
    sets_of.push_back(working_sets(cpus, used));
    uint64_t largest = 0;
    for (const working_set& w : sets_of.back())
      largest = std::max(largest, w.bytes_per_thread);
    double unused = 0.0;
    std::string error;
    const int status = measure(stream_kind::read, isa, largest, cpus, 0, min_ms,
                               &unused, &error);
    if (status != stream_ok) return fail(status, error);
  }

  for (const cache_level& c : caches_of[0])
    if (!print_line(
            format_text("cache level=%d type=%s size=%llu shared_cpus=%s\n",
                        c.level, c.type.c_str(), (unsigned long long)c.size,
                        cpu_list_text(c.shared_cpus).c_str())))
      return fail(stream_output_failed,
                  std::string("cannot write to standard output: ") +
                      std::strerror(errno));

  for (size_t c = 0; c < counts.size(); ++c) {
    const long p = counts[c];
    const std::vector<int> cpus(allowed.begin(), allowed.begin() + p);
    for (const working_set& w : sets_of[c]) {
      std::vector<stream_kind> kinds = {stream_kind::read,
                                        stream_kind::readwrite};
      if (w.level == "memory") kinds.push_back(stream_kind::triad);
      for (stream_kind kind : kinds) {
        double gbps = 0.0;
        std::string error;
        const int status = measure(kind, isa, w.bytes_per_thread, cpus,
                                   int(trials), min_ms, &gbps, &error);
        if (status != stream_ok) return fail(status, error);
        if (!print_line(format_text(
                "%s level=%s threads=%ld bytes=%llu isa=%s %.2f GB/s\n",
                kind_name(kind), w.level.c_str(), p,
                (unsigned long long)w.bytes_per_thread,
                kind == stream_kind::triad ? "plain" : isa_name(isa), gbps)))
          return fail(stream_output_failed,
                      std::string("cannot write to standard output: ") +
                          std::strerror(errno));
      }
    }
  }
  return stream_ok;
}
