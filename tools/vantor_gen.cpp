// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen: makes the three input files of a run.
//
//   vantor_gen N [--values int|float] [--seed S] [--shape ROWSxINNERxCOLS]
//                [--dir D] [--panel E] [--verbose]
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
//          same C, and C is computed exactly (OpenBLAS sgemm, tile by
//          tile).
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
// Memory. Int values are streamed: A and B are generated and written E
// elements at a time (--panel E, default 2^24), and C is computed in tiles
// from blocks of A and B read back from their files, through three buffers
// of at most E floats (12 x E bytes, 192 MiB by default) whatever the size of
// the matrices, which may then hold more than 2^31 - 1 elements each (every
// dimension at most 2^31 - 1, as the file header holds). Every sum is an
// exact integer, so C has the bytes of the whole product. Float values hold
// the three matrices whole, in double precision, for the one library call
// whose rounding C follows; each matrix at most 2^31 - 1 elements. What is
// held must fit in the memory available and, with the work buffer of each
// OpenBLAS thread, under the address-space and data limits; the library's
// threads and buffers are taken and given back before the product
// (baselines/blas_pool.h), with fewer threads when not all fit, so that the
// library never waits for memory that cannot come.
//
// Exit statuses: 0 done, --help or --version; 2 bad arguments; 3 not enough
// memory; 4 a file could not be written; 6 the help or version text could
// not be written.
#include <cblas.h>
#include <fcntl.h>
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

#include "baselines/blas_pool.h"
#include "platform/text.h"
#include "platform/threads.h"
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

// `size` bytes at `offset`, in pieces below 1 GiB.
bool pwrite_all(int fd, const void* bytes, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    ssize_t n = pwrite(fd, p, chunk, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    p += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
  return true;
}

bool pread_all(int fd, void* bytes, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(bytes);
  while (size > 0) {
    size_t chunk = size < (size_t{1} << 30) ? size : (size_t{1} << 30);
    ssize_t n = pread(fd, p, chunk, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n <= 0) return false;
    p += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
  return true;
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

// Float values: the product in double precision, whole, in one call.
void multiply(const gen_options& o, const double* a, const double* b,
              double* c) {
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, o.rows, o.cols,
              o.inner, 1.0, a, o.inner, b, o.cols, 0.0, c, o.cols);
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

// Int values, streamed. Every element of C is an integer below 2^24 and
// every partial sum of its products too, so C is the same whatever the
// order of the sums: the product is taken tile by tile, each tile of C
// summed over depth blocks, and gives the bytes the whole product does.
//
//   cb = min(COLS, E), kb = min(INNER, max(1, E / cb)),
//   p = min(ROWS, max(1, E / max(cb, kb)))
//
// for E elements a buffer (--panel): tiles of C are p x cb, blocks of A
// p x kb and of B kb x cb, three buffers of at most E floats. A and then B
// are generated through the largest buffer, E elements at a time, and
// written at their offsets; the blocks the product needs are read back from
// the files just written, and each tile of C is written where it belongs.
struct tile_plan {
  uint64_t p, kb, cb;
  uint64_t a_block() const { return p * kb; }
  uint64_t b_block() const { return kb * cb; }
  uint64_t c_tile() const { return p * cb; }
  uint64_t bytes() const {
    return (a_block() + b_block() + c_tile()) * sizeof(float);
  }
};

tile_plan plan_tiles(const gen_options& o) {
  const uint64_t e = o.panel_elements;
  tile_plan t;
  t.cb = std::min<uint64_t>(uint64_t(o.cols), e);
  t.kb = std::min<uint64_t>(uint64_t(o.inner), std::max<uint64_t>(1, e / t.cb));
  t.p = std::min<uint64_t>(uint64_t(o.rows),
                           std::max<uint64_t>(1, e / std::max(t.cb, t.kb)));
  return t;
}

using float_buffer = std::unique_ptr<float, decltype(&std::free)>;

float_buffer allocate_floats(uint64_t count) {
  return float_buffer(static_cast<float*>(std::malloc(count * sizeof(float))),
                      &std::free);
}

constexpr uint64_t header_bytes = 8;

// Rows [row, row + height) x columns [col, col + width) of a row-major
// matrix of `cols` columns in file `fd`, from or into a dense buffer; one
// call when the rows are whole.
bool read_block(int fd, uint64_t cols, uint64_t row, uint64_t height,
                uint64_t col, uint64_t width, float* out) {
  if (width == cols)
    return pread_all(fd, out, height * width * sizeof(float),
                     header_bytes + row * cols * sizeof(float));
  for (uint64_t r = 0; r < height; ++r)
    if (!pread_all(fd, out + r * width, width * sizeof(float),
                   header_bytes + ((row + r) * cols + col) * sizeof(float)))
      return false;
  return true;
}
bool write_block(int fd, uint64_t cols, uint64_t row, uint64_t height,
                 uint64_t col, uint64_t width, const float* v) {
  if (width == cols)
    return pwrite_all(fd, v, height * width * sizeof(float),
                      header_bytes + row * cols * sizeof(float));
  for (uint64_t r = 0; r < height; ++r)
    if (!pwrite_all(fd, v + r * width, width * sizeof(float),
                    header_bytes + ((row + r) * cols + col) * sizeof(float)))
      return false;
  return true;
}

// Synced and closed; on failure *error names the file and the reason.
bool finish_file(output_file* file, bool ok, std::string* error) {
  int saved = errno;
  if (ok && fsync(file->fd) != 0) {
    ok = false;
    saved = errno;
  }
  if (close(file->fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  file->fd = -1;
  if (!ok)
    *error = "cannot write '" + file->final_path + "': " + std::strerror(saved);
  return ok;
}

// Rows [first_row, end_row) of matrix m (0: A, 1: B), `width` x `height`:
// the header, then those rows' elements generated through `buffer`
// (`capacity` floats) and written at their offsets.
bool stream_operand(const gen_options& o, uint32_t m, int32_t width,
                    int32_t height, uint64_t first_row, uint64_t end_row,
                    float* buffer, uint64_t capacity, unsigned threads,
                    output_file* file, double* generate, double* write) {
  const int32_t header[2] = {width, height};
  if (!pwrite_all(file->fd, header, sizeof header, 0)) return false;
  const uint64_t last = end_row * uint64_t(width);
  for (uint64_t begin = first_row * uint64_t(width); begin < last;
       begin += capacity) {
    const uint64_t end = std::min(last, begin + capacity);
    auto start = seconds_clock::now();
    fill_int_range(o.seed, m, begin, end, buffer, threads);
    *generate += seconds_since(start);
    start = seconds_clock::now();
    if (!pwrite_all(file->fd, buffer, (end - begin) * sizeof(float),
                    header_bytes + begin * sizeof(float)))
      return false;
    *write += seconds_since(start);
  }
  return true;
}

// Rows [row, row + height) x columns [col, col + width) of B, generated:
// one range when the rows are whole, else one per row.
void generate_b_block(const gen_options& o, uint64_t row, uint64_t height,
                      uint64_t col, uint64_t width, float* out,
                      unsigned threads) {
  const uint64_t cols = uint64_t(o.cols);
  if (width == cols) {
    fill_int_range(o.seed, 1, row * cols, (row + height) * cols, out, threads);
    return;
  }
  for (uint64_t r = 0; r < height; ++r)
    fill_int_range(o.seed, 1, (row + r) * cols + col,
                   (row + r) * cols + col + width, out + r * width, threads);
}

// The rows of A and C and of B that one run writes: all of them, or one
// part's share (--part I/P: rows [I * c, (I + 1) * c) of each, c the
// ceiling of the rows over P).
struct row_share {
  uint64_t a_begin, a_end;  // rows of A and of C
  uint64_t b_begin, b_end;  // rows of B
};

row_share share_of(const gen_options& o) {
  const uint64_t rows = uint64_t(o.rows), inner = uint64_t(o.inner);
  if (o.part_count == 0) return {0, rows, 0, inner};
  const uint64_t i = o.part_index, n = o.part_count;
  const uint64_t c = (rows + n - 1) / n, k = (inner + n - 1) / n;
  return {std::min(rows, i * c), std::min(rows, (i + 1) * c),
          std::min(inner, i * k), std::min(inner, (i + 1) * k)};
}

// A, B and C of one share into the open files (`files`: A, B, C). B's
// blocks for the product are read back from B's file when this run wrote
// all of B, else generated again (other parts write the rest of it). On
// failure, the status and *error.
int stream_share(const gen_options& o, const tile_plan& t, output_file* files,
                 unsigned threads, progress_line* progress, phase_times* times,
                 std::string* error) {
  float_buffer a = allocate_floats(t.a_block());
  float_buffer b = allocate_floats(t.b_block());
  float_buffer c = allocate_floats(t.c_tile());
  if (!a || !b || !c) {
    *error =
        "cannot allocate the " + mib(t.bytes()) + " of memory the panels need";
    return gen_no_memory;
  }
  pool_shortfall why;
  const int32_t blas_threads =
      blas_threads_that_fit(blas_threads_used(int32_t(threads)), &why);
  if (blas_threads == 0) {
    *error = "no room for the " + mib(blas_buffer_bytes) +
             " work buffer of the BLAS library beside the " + mib(t.bytes()) +
             " of the panels: " + std::strerror(why.error);
    return gen_no_memory;
  }
  openblas_set_num_threads(blas_threads);

  // A and B through the largest buffer.
  const row_share share = share_of(o);
  float* largest = a.get();
  uint64_t capacity = t.a_block();
  if (t.b_block() > capacity) largest = b.get(), capacity = t.b_block();
  if (t.c_tile() > capacity) largest = c.get(), capacity = t.c_tile();
  progress->show("generating A and B");
  auto failure = [&](const char* what, const output_file& file) {
    *error = std::string(what) + " '" + file.final_path +
             "': " + std::strerror(errno);
    return false;
  };
  double write_operands = 0;
  bool ok = (stream_operand(o, 0, o.inner, o.rows, share.a_begin, share.a_end,
                            largest, capacity, threads, &files[0],
                            &times->generate, &write_operands) ||
             failure("cannot write", files[0])) &&
            (stream_operand(o, 1, o.cols, o.inner, share.b_begin, share.b_end,
                            largest, capacity, threads, &files[1],
                            &times->generate, &write_operands) ||
             failure("cannot write", files[1]));
  times->write_operands = write_operands;

  // C, tile by tile; a block already in its buffer is not read again.
  progress->show("computing the product, writing C");
  const uint64_t inner = uint64_t(o.inner), cols = uint64_t(o.cols);
  const bool whole_b = share.b_begin == 0 && share.b_end == inner;
  const int a_fd = files[0].fd, b_fd = files[1].fd, c_fd = files[2].fd;
  const int32_t c_header[2] = {o.cols, o.rows};
  ok = ok && (pwrite_all(c_fd, c_header, sizeof c_header, 0) ||
              failure("cannot write", files[2]));
  uint64_t a_row = UINT64_MAX, a_col = UINT64_MAX;
  uint64_t b_row = UINT64_MAX, b_col = UINT64_MAX;
  for (uint64_t r0 = share.a_begin; ok && r0 < share.a_end; r0 += t.p) {
    const uint64_t p = std::min(t.p, share.a_end - r0);
    for (uint64_t j0 = 0; ok && j0 < cols; j0 += t.cb) {
      const uint64_t cb = std::min(t.cb, cols - j0);
      for (uint64_t k0 = 0; ok && k0 < inner; k0 += t.kb) {
        const uint64_t kb = std::min(t.kb, inner - k0);
        auto start = seconds_clock::now();
        if (a_row != r0 || a_col != k0) {
          ok = read_block(a_fd, inner, r0, p, k0, kb, a.get()) ||
               failure("cannot read back", files[0]);
          a_row = r0, a_col = k0;
        }
        if (ok && (b_row != k0 || b_col != j0)) {
          if (whole_b)
            ok = read_block(b_fd, cols, k0, kb, j0, cb, b.get()) ||
                 failure("cannot read back", files[1]);
          else
            generate_b_block(o, k0, kb, j0, cb, b.get(), threads);
          b_row = k0, b_col = j0;
        }
        times->read_back += seconds_since(start);
        if (!ok) break;
        start = seconds_clock::now();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(p), int(cb),
                    int(kb), 1.0f, a.get(), int(kb), b.get(), int(cb),
                    k0 == 0 ? 0.0f : 1.0f, c.get(), int(cb));
        times->product += seconds_since(start);
      }
      if (!ok) break;
      auto start = seconds_clock::now();
      ok = write_block(c_fd, cols, r0, p, j0, cb, c.get()) ||
           failure("cannot write", files[2]);
      times->write_product += seconds_since(start);
    }
  }
  progress->clear();
  std::string finish_error;
  for (int i = 0; i < gen_file_num; ++i)
    if (!finish_file(&files[i], ok, &finish_error) && ok) {
      ok = false;
      *error = finish_error;
    }
  return ok ? gen_ok : gen_write_failed;
}

// The whole set, streamed into the temporaries, then published.
failure generate_streamed(const gen_options& o, const tile_plan& t,
                          file_set* set, unsigned threads,
                          progress_line* progress, phase_times* times) {
  const auto begin = seconds_clock::now();
  std::string error;
  int status = stream_share(o, t, set->files, threads, progress, times, &error);
  if (status == gen_ok && !publish(set, &error)) status = gen_write_failed;
  if (status != gen_ok) {
    remove_temps(set);
    return failure{status, error};
  }
  times->total = seconds_since(begin);
  return failure{};
}

// One part's share, written in place into aN, bN and cN.matrix, each made
// (or cut) to its full size first: the set is whole once every part has
// ended with status 0.
failure generate_part(const gen_options& o, const tile_plan& t,
                      unsigned threads, phase_times* times) {
  const auto begin = seconds_clock::now();
  ::signal(SIGXFSZ, SIG_IGN);
  const char letters[gen_file_num] = {'a', 'b', 'c'};
  const uint64_t sizes[gen_file_num] = {uint64_t(o.rows) * uint64_t(o.inner),
                                        uint64_t(o.inner) * uint64_t(o.cols),
                                        uint64_t(o.rows) * uint64_t(o.cols)};
  output_file files[gen_file_num];
  for (int i = 0; i < gen_file_num; ++i) {
    files[i].final_path =
        o.dir + "/" + std::string(1, letters[i]) + o.stem + ".matrix";
    files[i].fd =
        open(files[i].final_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const bool ok =
        files[i].fd >= 0 &&
        ftruncate(files[i].fd,
                  off_t(header_bytes + sizes[i] * sizeof(float))) == 0;
    if (!ok) {
      const std::string message =
          "cannot write '" + files[i].final_path + "': " + std::strerror(errno);
      for (int j = 0; j <= i; ++j)
        if (files[j].fd >= 0) close(files[j].fd);
      return failure{gen_write_failed, message};
    }
  }
  progress_line quiet;
  std::string error;
  const int status = stream_share(o, t, files, threads, &quiet, times, &error);
  if (status != gen_ok) {
    for (output_file& file : files)
      if (file.fd >= 0) close(file.fd);
    return failure{status, error};
  }
  times->total = seconds_since(begin);
  return failure{};
}

failure generate(const gen_options& o, const char* program) {
  // One malloc arena: each thread's own would reserve 64 MiB of address
  // space, and under a limit that is the room the library's buffers need.
  mallopt(M_ARENA_MAX, 1);
  // The library was loaded on one processor, so that it started no threads.
  // Without the others the product is the same, only slower.
  std::string processors_error;
  const unsigned threads =
      restore_processors(&processors_error) ? processor_count() : 1;

  const bool floats = o.values == value_kind::floats;
  const tile_plan tiles = plan_tiles(o);
  const uint64_t needed = floats ? (uint64_t(o.rows) * uint64_t(o.inner) +
                                    uint64_t(o.inner) * uint64_t(o.cols) +
                                    uint64_t(o.rows) * uint64_t(o.cols)) *
                                       sizeof(double)
                                 : tiles.bytes();
  const char* what = floats ? "the matrices need " : "the panels need ";
  const uint64_t available = available_memory();
  if (available != 0 && needed > available)
    return failure{gen_no_memory, what + mib(needed) + " of memory and only " +
                                      mib(available) + " are available"};
  // Under a limit, the matrices and at least one work buffer of the library.
  const char* limit = "";
  const uint64_t mappable = mappable_bytes(&limit);
  if (needed + blas_buffer_bytes > mappable)
    return failure{gen_no_memory, what + mib(needed) + " of memory and the " +
                                      "BLAS library " + mib(blas_buffer_bytes) +
                                      " for its work buffer; " + limit +
                                      " leaves " + mib(mappable)};

  if (o.part_count != 0) {
    phase_times times;
    const failure status = generate_part(o, tiles, threads, &times);
    if (!status.failed() && o.verbose)
      std::fprintf(stderr,
                   "%s: part %u of %u: generate %.3f s, product "
                   "%.3f s, write A and B %.3f s, write C %.3f s, total "
                   "%.3f s\n",
                   printable(program).c_str(), o.part_index, o.part_count,
                   times.generate, times.product, times.write_operands,
                   times.write_product, times.total);
    return status;
  }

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
             : generate_streamed(o, tiles, &set, threads, &progress, &times);
  // A failure's line starts at the beginning of the terminal's line.
  progress.clear();
  if (!status.failed() && o.verbose) {
    const double flop = 2.0 * o.rows * o.inner * o.cols;
    if (floats)
      std::fprintf(stderr,
                   "%s: generate %.3f s, product %.3f s (%.1f "
                   "GFLOP/s), write A and B %.3f s (during the product), "
                   "write C %.3f s, total %.3f s\n",
                   printable(program).c_str(), times.generate, times.product,
                   times.product > 0 ? flop / times.product * 1e-9 : 0.0,
                   times.write_operands, times.write_product, times.total);
    else
      std::fprintf(stderr,
                   "%s: generate %.3f s, product %.3f s (%.1f "
                   "GFLOP/s), write A and B %.3f s, read back %.3f s, write "
                   "C %.3f s, total %.3f s, panels of %s\n",
                   printable(program).c_str(), times.generate, times.product,
                   times.product > 0 ? flop / times.product * 1e-9 : 0.0,
                   times.write_operands, times.read_back, times.write_product,
                   times.total, mib(tiles.bytes()).c_str());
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
failure run_gen(int argc, char** argv, const char* program) {
  gen_options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error))
    return failure{gen_bad_arguments, error};
  if (options.help) return print_text(gen_help_text, "help text");
  if (options.version)
    return print_text(std::string("vantor_gen ") + VANTOR_VERSION + "\n",
                      "version");
  return generate(options, program);
}

}  // namespace

int main(int argc, char** argv) {
  // Messages start with the name the program was called by.
  const char* program = called_name(argc, argv, "vantor_gen");
  const failure f = run_gen(argc, argv, program);
  return f.failed() ? write_failure(program, f) : gen_ok;
}
