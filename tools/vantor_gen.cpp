// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen: makes the three input files of a run.
//
//   vantor_gen N [--values int|float] [--seed S] [--shape ROWSxINNERxCOLS]
//                [--dir D] [--verbose]
//
// writes aN.matrix (A, ROWS x INNER), bN.matrix (B, INNER x COLS) and
// cN.matrix (C = A x B) into D (default: the current folder); without --shape
// A and B are N x N. The stem of the names is N exactly as typed, as the
// programs build them: "a" + N + ".matrix".
//
// Values. The elements of A and then of B, row by row, come from
// std::mt19937_64 streams seeded from S through std::seed_seq (one stream per
// run of 65536 elements, so they are made on all cores); each 64-bit draw x
// becomes a value by integer arithmetic of our own, so the same seed and
// shape give the same A and B bytes on every machine and any thread count:
//   int:   ((x >> 32) * 17 >> 32) - 8, an integer in -8..8. Every product is
//          at most 64 in magnitude, so every partial sum of an inner dimension
//          up to 2^17 is an integer of at most 2^23 and exact in single
//          precision: any order of summation, in float or in double, gives the
//          same C, and C is computed exactly (OpenBLAS sgemm).
//   float: ((x >> 40) - 2^23) * 2^-23, uniform on [-1, 1) in steps of 2^-23.
//          C is computed in double precision (OpenBLAS dgemm) and rounded once
//          to single precision. OpenBLAS picks its kernel for the processor,
//          so C may differ by one unit in the last place, in rare elements,
//          between machines; A and B never do.
//
// Files. Each file is written under a temporary name in the same folder
// (".aN.matrix.XXXXXX"), synced, and the three are published as one set only
// after all three are complete (tools/gen/file_set.h); an interrupted or
// failed run leaves neither a half-written matrix nor a temporary behind, and
// older files stay as they were.
//
// Memory. The matrices must fit in the memory available and, with the work
// buffer of each OpenBLAS thread, under the address-space and data limits;
// the library's threads and buffers are taken and given back before the
// product (tools/blas_pool.h), with fewer threads when not all fit, so that
// the library never waits for memory that cannot come.
//
// Exit statuses: 0 done, --help or --version; 2 bad arguments; 3 not enough
// memory; 4 a file could not be written; 6 the help or version text could
// not be written.
#include <cblas.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/text.h"
#include "platform/threads.h"
#include "tools/blas_pool.h"
#include "tools/gen/file_set.h"
#include "tools/gen/options.h"
#include "tools/gen/progress.h"
#include "tools/gen/room.h"
#include "tools/gen/values.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              ".matrix files are little-endian and written from memory as is");

namespace {

bool write_all(int fd, const void* bytes, size_t size) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    ssize_t n = write(fd, p, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Elements as they are.
bool write_elements(int fd, const float* v, size_t count) {
  return write_all(fd, v, count * sizeof(float));
}

// Elements rounded to float, through a bounded buffer.
bool write_elements(int fd, const double* v, size_t count) {
  constexpr size_t chunk = size_t{1} << 18;
  std::unique_ptr<float[]> buffer(new float[chunk]);
  for (size_t start = 0; start < count; start += chunk) {
    size_t n = count - start < chunk ? count - start : chunk;
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(v[start + i]);
    if (!write_all(fd, buffer.get(), n * sizeof(float))) return false;
  }
  return true;
}

// One whole .matrix file into an open temporary, synced and closed. On
// failure *error names the file and the reason.
template <typename T>
bool write_matrix(output_file* file, int32_t width, int32_t height, const T* v,
                  std::string* error) {
  const int32_t header[2] = {width, height};
  bool ok = write_all(file->fd, header, sizeof header) &&
            write_elements(file->fd, v, size_t(width) * size_t(height)) &&
            fsync(file->fd) == 0;
  int saved = errno;
  if (close(file->fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  file->fd = -1;
  if (!ok)
    *error = "cannot write '" + file->final_path + "': " + std::strerror(saved);
  return ok;
}

// The product: exact in single precision for integer values (every product
// and partial sum is an integer below 2^24), in double precision otherwise.
void multiply(const gen_options& o, const float* a, const float* b, float* c) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, o.rows, o.cols,
              o.inner, 1.0f, a, o.inner, b, o.cols, 0.0f, c, o.cols);
}
void multiply(const gen_options& o, const double* a, const double* b,
              double* c) {
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, o.rows, o.cols,
              o.inner, 1.0, a, o.inner, b, o.cols, 0.0, c, o.cols);
}

void fill(uint64_t seed, float* a, size_t a_num, float* b, size_t b_num,
          unsigned threads) {
  fill_int_operands(seed, a, a_num, b, b_num, threads);
}
void fill(uint64_t seed, double* a, size_t a_num, double* b, size_t b_num,
          unsigned threads) {
  fill_float_operands(seed, a, a_num, b, b_num, threads);
}

// Processors this process may run on, at least 1.
unsigned processor_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The most library threads, up to `wanted`, whose stacks and work buffers
// fit now (halving from `wanted`); 0 when not even the calling thread's
// buffer does, with the reason in *why.
int32_t blas_threads_that_fit(int32_t wanted, pool_shortfall* why) {
  for (int32_t threads = wanted; threads >= 1; threads /= 2)
    if (blas_pool_fits(threads, why)) return threads;
  return 0;
}

// Generates A and B, writes them on a thread of their own while the product
// is computed, then writes C and publishes the three files.
template <typename T>
failure generate_files(const gen_options& o, file_set* set, unsigned threads,
                       progress_line* progress, phase_times* times) {
  const auto begin = seconds_clock::now();
  const size_t a_num = size_t(o.rows) * size_t(o.inner);
  const size_t b_num = size_t(o.inner) * size_t(o.cols);
  const size_t c_num = size_t(o.rows) * size_t(o.cols);
  std::unique_ptr<T, decltype(&std::free)> a(
      static_cast<T*>(std::malloc(a_num * sizeof(T))), &std::free);
  std::unique_ptr<T, decltype(&std::free)> b(
      static_cast<T*>(std::malloc(b_num * sizeof(T))), &std::free);
  std::unique_ptr<T, decltype(&std::free)> c(
      static_cast<T*>(std::malloc(c_num * sizeof(T))), &std::free);
  if (!a || !b || !c) {
    remove_temps(set);
    return failure{gen_no_memory, "cannot allocate the " +
                                      mib((a_num + b_num + c_num) * sizeof(T)) +
                                      " of memory the matrices need"};
  }

  progress->show("generating A and B");
  auto start = seconds_clock::now();
  fill(o.seed, a.get(), a_num, b.get(), b_num, threads);
  times->generate = seconds_since(start);

  progress->show("computing the product, writing A and B");
  std::string operand_error;
  bool operands_written = false;
  auto write_operands = [&] {
    auto write_start = seconds_clock::now();
    operands_written =
        write_matrix(&set->files[0], o.inner, o.rows, a.get(),
                     &operand_error) &&
        write_matrix(&set->files[1], o.cols, o.inner, b.get(), &operand_error);
    times->write_operands = seconds_since(write_start);
  };
  // A small-stack thread of our own, so that its stack leaves room for the
  // library's buffers.
  struct writer_job {
    decltype(write_operands)* work;
  } job{&write_operands};
  thread_handle writer;
  const bool writer_started = start_thread(
                                  &writer,
                                  [](void* raw) -> uint32_t {
                                    (*static_cast<writer_job*>(raw)->work)();
                                    return 0;
                                  },
                                  &job) == 0;
  if (!writer_started) write_operands();  // no thread to spare: in turn
  // The library's threads and buffers, taken and given back first: it would
  // wait without end for a buffer that cannot be mapped.
  pool_shortfall why;
  const int32_t blas_threads =
      blas_threads_that_fit(blas_threads_used(int32_t(threads)), &why);
  if (blas_threads == 0) {
    if (writer_started) join_threads(&writer, 1);
    remove_temps(set);
    return failure{gen_no_memory,
                   "no room for the " + mib(blas_buffer_bytes) +
                       " work buffer of the BLAS library beside the " +
                       mib((a_num + b_num + c_num) * sizeof(T)) +
                       " of the matrices: " + std::strerror(why.error)};
  }
  openblas_set_num_threads(blas_threads);
  start = seconds_clock::now();
  multiply(o, a.get(), b.get(), c.get());
  times->product = seconds_since(start);

  progress->show("writing C");
  start = seconds_clock::now();
  std::string product_error;
  bool product_written =
      write_matrix(&set->files[2], o.cols, o.rows, c.get(), &product_error);
  times->write_product = seconds_since(start);
  if (!product_written) progress->show("waiting for A and B");
  if (writer_started) join_threads(&writer, 1);

  progress->clear();
  std::string error;
  bool ok = operands_written && product_written;
  if (ok) ok = publish(set, &error);
  if (!ok) {
    remove_temps(set);
    return failure{gen_write_failed, !operands_written  ? operand_error
                                     : !product_written ? product_error
                                                        : error};
  }
  times->total = seconds_since(begin);
  return failure{};
}

failure generate(const gen_options& o) {
  // One malloc arena: each thread's own would reserve 64 MiB of address
  // space, and under a limit that is the room the library's buffers need.
  mallopt(M_ARENA_MAX, 1);
  // The library was loaded on one processor, so that it started no threads.
  // Without the others the product is the same, only slower.
  std::string processors_error;
  const unsigned threads =
      restore_processors(&processors_error) ? processor_count() : 1;

  const bool floats = o.values == value_kind::floats;
  const uint64_t element_size = floats ? sizeof(double) : sizeof(float);
  const uint64_t needed = (uint64_t(o.rows) * uint64_t(o.inner) +
                           uint64_t(o.inner) * uint64_t(o.cols) +
                           uint64_t(o.rows) * uint64_t(o.cols)) *
                          element_size;
  const uint64_t available = available_memory();
  if (available != 0 && needed > available)
    return failure{gen_no_memory, "the matrices need " + mib(needed) +
                                      " of memory and only " + mib(available) +
                                      " are available"};
  // Under a limit, the matrices and at least one work buffer of the library.
  const char* limit = "";
  const uint64_t mappable = mappable_bytes(&limit);
  if (needed + blas_buffer_bytes > mappable)
    return failure{gen_no_memory, "the matrices need " + mib(needed) +
                                      " of memory and the " + "BLAS library " +
                                      mib(blas_buffer_bytes) +
                                      " for its work buffer; " + limit +
                                      " leaves " + mib(mappable)};

  install_cleanup_signals();
  file_set set;
  std::string error;
  if (!create_temps(o.dir, o.stem, &set, &error))
    return failure{gen_write_failed, error};

  progress_line progress;
  progress.on = isatty(2) == 1 &&
                double(o.rows) * o.inner * o.cols >= 1024.0 * 1024 * 1024;
  phase_times times;
  failure status =
      floats ? generate_files<double>(o, &set, threads, &progress, &times)
             : generate_files<float>(o, &set, threads, &progress, &times);
  // A failure's line starts at the beginning of the terminal's line.
  progress.clear();
  if (!status.failed() && o.verbose) {
    const double flop = 2.0 * o.rows * o.inner * o.cols;
    std::fprintf(stderr,
                 "vantor_gen: generate %.3f s, product %.3f s (%.1f GFLOP/s), "
                 "write A and B %.3f s (during the product), write C %.3f s, "
                 "total %.3f s\n",
                 times.generate, times.product,
                 times.product > 0 ? flop / times.product * 1e-9 : 0.0,
                 times.write_operands, times.write_product, times.total);
  }
  return status;
}

// The help or version text on standard output; a closed pipe or a full
// device ends with one line and status 6.
failure print_text(const std::string& text, const char* what) {
  ignore_broken_pipes();
  if (!write_standard_output(text.data(), text.size()))
    return failure{gen_output_failed,
                   std::string("cannot write the ") + what +
                       " to standard output: " + std::strerror(errno)};
  return failure{};
}

// The run; the first failure ends it.
failure run_gen(int argc, char** argv) {
  gen_options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error))
    return failure{gen_bad_arguments, error};
  if (options.help) return print_text(gen_help_text, "help text");
  if (options.version)
    return print_text(std::string("vantor_gen ") + VANTOR_VERSION + "\n",
                      "version");
  return generate(options);
}

}  // namespace

int main(int argc, char** argv) {
  const failure f = run_gen(argc, argv);
  return f.failed() ? write_failure("vantor_gen", f) : gen_ok;
}
