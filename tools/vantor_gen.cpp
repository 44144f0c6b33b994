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
// (".aN.matrix.XXXXXX"), synced, and renamed over the final name only after
// all three are complete; an interrupted or failed run leaves neither a
// half-written matrix nor a temporary behind, and older files stay as they
// were.
//
// Exit statuses: 0 done or --help; 2 bad arguments; 3 not enough memory;
// 4 a file could not be written.
#include <cblas.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              ".matrix files are little-endian and written from memory as is");

namespace {

enum gen_exit : int {
  gen_ok = 0,
  gen_bad_arguments = 2,
  gen_no_memory = 3,
  gen_write_failed = 4,
};

enum class value_kind { integers, floats };

constexpr uint64_t default_seed = 1;
// Largest inner dimension for which integer inputs keep every partial sum
// exact in single precision: 8 * 8 * 2^17 = 2^23.
constexpr int64_t int_inner_max = int64_t{1} << 17;
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

const char usage_line[] =
    "usage: vantor_gen N [--values int|float] [--seed S] "
    "[--shape ROWSxINNERxCOLS] [--dir D] [--verbose]\n";
const char help_rest[] =
    "Writes aN.matrix, bN.matrix and cN.matrix (A, B and C = A x B) into D,\n"
    "by default the current folder, ready for `vantor_sse N ...` and\n"
    "`vantor_split N ...`.\n"
    "  N          positive integer: A and B are N x N, and the file stem\n"
    "  --values   int (default): integers -8..8, C exact, so both programs\n"
    "             print \"Check Result: 0.0\" (inner dimension up to 131072);\n"
    "             float: uniform on [-1, 1), C computed in double precision\n"
    "             and rounded once to single precision\n"
    "  --seed S   unsigned 64-bit seed (default 1); the same seed gives the\n"
    "             same A and B bytes on every machine\n"
    "  --shape    A is ROWS x INNER and B INNER x COLS; the stem is still N\n"
    "  --dir D    existing folder to write into\n"
    "  --verbose  time of each phase on standard error\n"
    "Exit status: 0 done, 2 bad arguments, 3 not enough memory, 4 a file\n"
    "could not be written.\n";

struct gen_options {
  std::string stem;  // N as typed
  value_kind values = value_kind::integers;
  uint64_t seed = default_seed;
  int32_t rows = 0;   // of A and C
  int32_t inner = 0;  // columns of A, rows of B
  int32_t cols = 0;   // of B and C
  std::string dir = ".";
  bool verbose = false;
  bool help = false;
};

// The one line a failure writes, then the exit status.
int fail(int status, const std::string& message) {
  std::fprintf(stderr, "vantor_gen: %s\n", message.c_str());
  return status;
}

// Decimal digits only, no sign, no spaces; false on overflow of `max`.
bool read_unsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    uint64_t digit = uint64_t(ch - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool read_dimension(const std::string& text, int32_t* value) {
  uint64_t v = 0;
  if (!read_unsigned(text, uint64_t(int32_max), &v) || v == 0) return false;
  *value = int32_t(v);
  return true;
}

// "ROWSxINNERxCOLS", three positive int32 values.
bool read_shape(const std::string& text, gen_options* options) {
  size_t x1 = text.find('x');
  size_t x2 = x1 == std::string::npos ? x1 : text.find('x', x1 + 1);
  if (x2 == std::string::npos || text.find('x', x2 + 1) != std::string::npos)
    return false;
  return read_dimension(text.substr(0, x1), &options->rows) &&
         read_dimension(text.substr(x1 + 1, x2 - x1 - 1), &options->inner) &&
         read_dimension(text.substr(x2 + 1), &options->cols);
}

// Fills *options from the command line; on a bad argument returns false with
// the reason in *error.
bool parse_options(int argc, char** argv, gen_options* options,
                   std::string* error) {
  bool have_n = false, have_shape = false;
  std::string shape_text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg, value;
    bool inline_value = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    }
    if (name == "--help" || name == "-h") {
      options->help = true;
      return true;
    }
    if (name == "--verbose") {
      options->verbose = true;
      continue;
    }
    if (name == "--values" || name == "--seed" || name == "--shape" ||
        name == "--dir") {
      if (!inline_value) {
        if (i + 1 >= argc) {
          *error = name + " needs a value (see --help)";
          return false;
        }
        value = argv[++i];
      }
      if (name == "--values") {
        if (value == "int") {
          options->values = value_kind::integers;
        } else if (value == "float") {
          options->values = value_kind::floats;
        } else {
          *error = "--values is '" + value + "'; it must be int or float";
          return false;
        }
      } else if (name == "--seed") {
        if (!read_unsigned(value, std::numeric_limits<uint64_t>::max(),
                           &options->seed)) {
          *error = "--seed is '" + value +
                   "'; it must be an integer from 0 to 18446744073709551615";
          return false;
        }
      } else if (name == "--shape") {
        shape_text = value;
        have_shape = true;
      } else {
        if (value.empty()) {
          *error = "--dir needs a folder";
          return false;
        }
        options->dir = value;
      }
      continue;
    }
    const bool negative_number =
        arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (arg.size() > 1 && arg[0] == '-' && !negative_number) {
      *error = "unknown option '" + arg + "' (see --help)";
      return false;
    }
    if (have_n) {
      *error = "one N only, got '" + options->stem + "' and '" + arg + "'";
      return false;
    }
    options->stem = arg;
    have_n = true;
  }
  if (!have_n) {
    *error = "N is missing (see --help)";
    return false;
  }
  int32_t n = 0;
  if (!read_dimension(options->stem, &n)) {
    *error = "N is '" + options->stem +
             "'; it must be a positive integer of at most 2147483647";
    return false;
  }
  if (have_shape) {
    if (!read_shape(shape_text, options)) {
      *error = "--shape is '" + shape_text +
               "'; it must be ROWSxINNERxCOLS, three positive integers";
      return false;
    }
  } else {
    options->rows = options->inner = options->cols = n;
  }
  // Every matrix must keep its element count, and so every index the
  // programs form, within int32.
  const int64_t rows = options->rows, inner = options->inner,
                cols = options->cols;
  const char* names[3] = {"A", "B", "C"};
  const int64_t heights[3] = {rows, inner, rows};
  const int64_t widths[3] = {inner, cols, cols};
  for (int m = 0; m < 3; ++m) {
    if (heights[m] * widths[m] > int32_max) {
      *error = std::string(names[m]) + " would be " +
               std::to_string(heights[m]) + " x " + std::to_string(widths[m]) +
               ", more than 2147483647 elements";
      return false;
    }
  }
  if (options->values == value_kind::integers && inner > int_inner_max) {
    *error = "an inner dimension of " + std::to_string(inner) +
             " is too large for exact int values (at most 131072); use "
             "--values float";
    return false;
  }
  return true;
}

// Bytes of memory available now, from /proc/meminfo; 0 when unknown.
uint64_t available_memory() {
  FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  while (std::fgets(line, sizeof line, meminfo) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %" SCNu64 " kB", &kib) == 1) break;
  }
  std::fclose(meminfo);
  return kib * 1024;
}

std::string mib(uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

// ---- Temporary files, removed on failure and on a terminating signal. ----

constexpr int file_num = 3;
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporaries a terminating signal removes. temp_name_num is raised only
// after temp_names[i] is set. file_state decides, once, whether a signal
// removes the temporaries and ends the process (working -> dying), or arrives
// while the three renames run and is held until they are done
// (working -> renaming); either way no set of files is left half replaced.
char* temp_names[file_num];
std::atomic<int> temp_name_num{0};
enum : int { state_working, state_renaming, state_dying };
std::atomic<int> file_state{state_working};
std::atomic<int> held_signal{0};

void on_cleanup_signal(int signal_number) {
  int expected = state_working;
  if (!file_state.compare_exchange_strong(expected, state_dying)) {
    if (expected == state_renaming) held_signal.store(signal_number);
    return;  // already dying on another thread, or held
  }
  for (int i = 0; i < temp_name_num.load(); ++i) unlink(temp_names[i]);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void remove_temps() {
  for (int i = 0; i < temp_name_num.load(); ++i) unlink(temp_names[i]);
  temp_name_num.store(0);
}

struct output_file {
  std::string final_path;
  int fd = -1;
};

// Creates the three temporaries up front, so that a folder that cannot take
// them fails before any work. On failure the ones made are removed.
bool create_temps(const gen_options& o, output_file files[file_num],
                  std::string* error) {
  struct stat info;
  if (stat(o.dir.c_str(), &info) != 0) {
    *error = "cannot use folder '" + o.dir + "': " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "'" + o.dir + "' is not a folder";
    return false;
  }
  const mode_t mask = umask(0);
  umask(mask);
  const char letters[file_num] = {'a', 'b', 'c'};
  for (int i = 0; i < file_num; ++i) {
    std::string name = std::string(1, letters[i]) + o.stem + ".matrix";
    files[i].final_path = o.dir + "/" + name;
    std::string pattern = o.dir + "/." + name + ".XXXXXX";
    temp_names[i] = static_cast<char*>(std::malloc(pattern.size() + 1));
    std::memcpy(temp_names[i], pattern.c_str(), pattern.size() + 1);
    // mkstemp fills in the name before it creates the file; the handler may
    // see the name of a file that does not exist yet, never the reverse.
    temp_name_num.store(i + 1);
    int fd = mkstemp(temp_names[i]);
    if (fd < 0) {
      *error =
          "cannot create a file in '" + o.dir + "': " + std::strerror(errno);
      temp_name_num.store(i);
      for (int j = 0; j < i; ++j) close(files[j].fd);
      remove_temps();
      return false;
    }
    fchmod(fd, 0666 & ~mask);
    files[i].fd = fd;
  }
  return true;
}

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

// Renames the three temporaries over their final names with the cleanup
// signals held, then syncs the folder.
bool publish(const gen_options& o, output_file files[file_num],
             std::string* error) {
  int expected = state_working;
  if (!file_state.compare_exchange_strong(expected, state_renaming)) {
    for (;;) pause();  // a signal handler is removing the files
  }
  bool ok = true;
  for (int i = 0; i < file_num && ok; ++i) {
    if (rename(temp_names[i], files[i].final_path.c_str()) != 0) {
      *error = "cannot rename to '" + files[i].final_path +
               "': " + std::strerror(errno);
      ok = false;
    }
  }
  if (ok) temp_name_num.store(0);
  file_state.store(state_working);
  if (int s = held_signal.load(); s != 0) on_cleanup_signal(s);
  if (!ok) return false;
  int dir_fd = open(o.dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
  return true;
}

// ---- Progress and timing. ----

using seconds_clock = std::chrono::steady_clock;

double seconds_since(seconds_clock::time_point start) {
  return std::chrono::duration<double>(seconds_clock::now() - start).count();
}

// One line on standard error, rewritten in place for each phase; only when
// standard error is a terminal and the run is large enough to wait for.
struct progress_line {
  bool on = false;
  size_t shown = 0;
  void show(const std::string& text) {
    if (!on) return;
    std::string line = "\rvantor_gen: " + text;
    size_t length = line.size();
    if (length < shown) line.append(shown - length, ' ');
    shown = length;
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void clear() {
    if (!on || shown == 0) return;
    std::fprintf(stderr, "\r%*s\r", int(shown), "");
    std::fflush(stderr);
    shown = 0;
  }
};

// ---- Values. ----

// The elements of A and of B are cut into runs of chunk_elements in
// row-major order; run k of matrix m (0 for A, 1 for B) comes from its own
// std::mt19937_64 seeded through std::seed_seq{seed low 32 bits, seed high
// 32 bits, m, k}. Both are fixed by the standard, so the bytes depend on the
// seed and the shape only, never on the machine or the thread count.
constexpr size_t chunk_elements = size_t{1} << 16;

inline float int_value(uint64_t x) {
  return float(int32_t(((x >> 32) * 17) >> 32) - 8);
}

inline float float_value(uint64_t x) {
  return float(int32_t(x >> 40) - (int32_t{1} << 23)) * 0x1p-23f;
}

template <typename T, float (*value)(uint64_t)>
void fill_chunk(uint64_t seed, uint32_t matrix, size_t chunk, T* v,
                size_t count) {
  std::seed_seq sequence{uint32_t(seed), uint32_t(seed >> 32), matrix,
                         uint32_t(chunk)};
  std::mt19937_64 stream(sequence);
  const size_t begin = chunk * chunk_elements;
  const size_t end = std::min(count, begin + chunk_elements);
  for (size_t i = begin; i < end; ++i) v[i] = T(value(stream()));
}

// Fills A and B on up to `thread_num` threads; chunk c goes to thread
// c % thread_num.
template <typename T, float (*value)(uint64_t)>
void fill_operands(uint64_t seed, T* a, size_t a_num, T* b, size_t b_num,
                   unsigned thread_num) {
  const size_t a_chunks = (a_num + chunk_elements - 1) / chunk_elements;
  const size_t b_chunks = (b_num + chunk_elements - 1) / chunk_elements;
  const size_t chunk_num = a_chunks + b_chunks;
  auto work = [=](unsigned t) {
    for (size_t c = t; c < chunk_num; c += thread_num) {
      if (c < a_chunks)
        fill_chunk<T, value>(seed, 0, c, a, a_num);
      else
        fill_chunk<T, value>(seed, 1, c - a_chunks, b, b_num);
    }
  };
  if (thread_num > chunk_num)
    thread_num = unsigned(std::max<size_t>(1, chunk_num));
  // Shares of threads that cannot be started are done here instead.
  std::vector<std::thread> threads;
  unsigned started = 1;
  try {
    for (; started < thread_num; ++started) threads.emplace_back(work, started);
  } catch (const std::system_error&) {
  }
  for (unsigned t = started; t < thread_num; ++t) work(t);
  work(0);
  for (auto& t : threads) t.join();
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

struct phase_times {
  double generate = 0;
  double product = 0;
  double write_operands = 0;  // A and B, while the product runs
  double write_product = 0;
  double total = 0;
};

// Generates A and B, writes them on a thread of their own while the product
// is computed, then writes C and renames the three files into place.
template <typename T, float (*value)(uint64_t)>
int generate_files(const gen_options& o, output_file files[file_num],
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
    remove_temps();
    return fail(gen_no_memory, "cannot allocate the " +
                                   mib((a_num + b_num + c_num) * sizeof(T)) +
                                   " of memory the matrices need");
  }

  progress->show("generating A and B");
  auto start = seconds_clock::now();
  fill_operands<T, value>(o.seed, a.get(), a_num, b.get(), b_num,
                          std::max(1u, std::thread::hardware_concurrency()));
  times->generate = seconds_since(start);

  progress->show("computing the product, writing A and B");
  std::string operand_error;
  bool operands_written = false;
  auto write_operands = [&] {
    auto write_start = seconds_clock::now();
    operands_written =
        write_matrix(&files[0], o.inner, o.rows, a.get(), &operand_error) &&
        write_matrix(&files[1], o.cols, o.inner, b.get(), &operand_error);
    times->write_operands = seconds_since(write_start);
  };
  std::thread writer;
  try {
    writer = std::thread(write_operands);
  } catch (const std::system_error&) {
    write_operands();  // no thread to spare: one after the other
  }
  start = seconds_clock::now();
  multiply(o, a.get(), b.get(), c.get());
  times->product = seconds_since(start);

  progress->show("writing C");
  start = seconds_clock::now();
  std::string product_error;
  bool product_written =
      write_matrix(&files[2], o.cols, o.rows, c.get(), &product_error);
  times->write_product = seconds_since(start);
  if (!product_written) progress->show("waiting for A and B");
  if (writer.joinable()) writer.join();

  progress->clear();
  std::string error;
  bool ok = operands_written && product_written;
  if (ok) ok = publish(o, files, &error);
  if (!ok) {
    for (int i = 0; i < file_num; ++i)
      if (files[i].fd >= 0) close(files[i].fd);
    remove_temps();
    return fail(gen_write_failed, !operands_written  ? operand_error
                                  : !product_written ? product_error
                                                     : error);
  }
  times->total = seconds_since(begin);
  return gen_ok;
}

int generate(const gen_options& o) {
  const bool floats = o.values == value_kind::floats;
  const uint64_t element_size = floats ? sizeof(double) : sizeof(float);
  const uint64_t needed = (uint64_t(o.rows) * uint64_t(o.inner) +
                           uint64_t(o.inner) * uint64_t(o.cols) +
                           uint64_t(o.rows) * uint64_t(o.cols)) *
                          element_size;
  const uint64_t available = available_memory();
  if (available != 0 && needed > available)
    return fail(gen_no_memory, "the matrices need " + mib(needed) +
                                   " of memory and only " + mib(available) +
                                   " are available");

  // Signals that were ignored when we started (nohup, a background job)
  // stay ignored.
  for (int s : cleanup_signals) {
    struct sigaction current;
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    ::signal(s, on_cleanup_signal);
  }
  // A file size limit must show up as a failed write, not end the process.
  ::signal(SIGXFSZ, SIG_IGN);

  output_file files[file_num];
  std::string error;
  if (!create_temps(o, files, &error)) return fail(gen_write_failed, error);

  progress_line progress;
  progress.on = isatty(2) == 1 &&
                double(o.rows) * o.inner * o.cols >= 1024.0 * 1024 * 1024;
  phase_times times;
  int status =
      floats ? generate_files<double, float_value>(o, files, &progress, &times)
             : generate_files<float, int_value>(o, files, &progress, &times);
  if (status == gen_ok && o.verbose) {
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

}  // namespace

int main(int argc, char** argv) {
  gen_options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error))
    return fail(gen_bad_arguments, error);
  if (options.help) {
    std::fputs(usage_line, stdout);
    std::fputs(help_rest, stdout);
    return std::fflush(stdout) == 0 ? gen_ok : gen_write_failed;
  }
  return generate(options);
}
