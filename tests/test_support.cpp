// SPDX-License-Identifier: BSD-3-Clause
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "driver/driver.h"
#include "kernel_reference/reference_kernel.h"
#include "platform/memory.h"

namespace {

// Supplies tests with input matrices, reference results, temporary files, child processes and
// checks on program reports. Seeded generators fill dense matrices, which go either to the
// reference kernels as single blocks or, encoded as .matrix bytes, through the loader to the
// worker threads. For whole programs, write_inputs puts the same encoding into a temp_dir,
// run_program_with captures status and output in a run_result, and expect_report or expect_failure
// judges it. Blocked matrices belong to whoever called to_blocked, and a temp_dir must outlive the
// programs that use its files.
uint32_t next(uint32_t* state) {
  // xorshift32: fixed output on every platform.
  uint32_t x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

}  // namespace

dense integer_matrix(int32_t rows, int32_t cols, uint32_t seed) {
  dense m(rows, cols);
  // Multiplying by an odd constant spreads neighbouring seeds apart, and the addend gives seed 0 a
  // nonzero state, which xorshift needs: from zero it would return zero forever.
  uint32_t s = seed * 2654435761u + 1;
  // The remainder is made an int before 8 is subtracted, as unsigned arithmetic would wrap below
  // zero. The values run from -8 to 8.
  for (float& x : m.v) x = float(int(next(&s) % 17) - 8);
  return m;
}

dense rounding_matrix(int32_t rows, int32_t cols, uint32_t seed) {
  dense m(rows, cols);
  uint32_t s = seed * 2654435761u + 7;
  for (float& x : m.v) {
    // 24 bits fit a float's significand exactly, so the largest unit is 1 - 2^-24 and does not
    // round to 1.
    float unit = float(next(&s) >> 8) / float(1u << 24);  // [0, 1)
    int e = int(next(&s) % 9) - 4;
    // A unit of 0.75 with e = 2 gives 0.5 * 4 = 2 and then about 2.2. Scaling by a power of two is
    // exact here; the factor 1.1f is what fills the low bits, so that later products round.
    x = std::ldexp(unit * 2.0f - 1.0f, e) * 1.1f;
  }
  return m;
}

operand_pair cancelling_operands(int32_t rows, int32_t inner, int32_t cols,
                                 uint32_t seed) {
  // Elements of A and B share this one state, so changing the order of the loops or draws below
  // changes the matrices for a given seed.
  uint32_t s = seed * 2654435761u + 3;
  // (1 + m / 4096) * 2^e with a random sign: 13 significant bits, so that a
  // product of two holds up to 26 and rounds in float.
  auto element = [&](int scale) {
    // Mantissa, sign and exponent are drawn in three statements, because the evaluation order of
    // operands inside one expression is not fixed.
    const float mantissa = 1.0f + float(next(&s) % 4096) / 4096.0f;
    const float sign = next(&s) % 2 == 0 ? 1.0f : -1.0f;
    return sign * std::ldexp(mantissa, scale + int(next(&s) % 9));
  };
  std::vector<int> row_scale(rows), col_scale(cols);
  // One scale per row of A and one per column of B: an element of C sums products of similar
  // magnitude, while different elements of C differ widely.
  for (int& e : row_scale) e = 5 + int(next(&s) % 31);
  for (int& e : col_scale) e = 5 + int(next(&s) % 31);
  operand_pair p{dense(rows, inner), dense(inner, cols)};
  // Index k in the second half pairs with k - half, which the ascending loops have already filled.
  // With inner = 5, half is 2, so 2 and 3 mirror 0 and 1 while 4 has no partner and is drawn
  // afresh; with inner = 1 nothing cancels.
  const int32_t half = inner / 2;
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t k = 0; k < inner; ++k)
      p.a.at(i, k) = k >= half && k - half < half ? -p.a.at(i, k - half)
                                                  : element(row_scale[i]);
  for (int32_t k = 0; k < inner; ++k)
    for (int32_t j = 0; j < cols; ++j) {
      if (k >= half && k - half < half) {
        // The same element of B one unit of its 13th bit larger: the exact
        // sum of the depth is small against its partial sums.
        const float x = p.b.at(k - half, j);
        // frexp returns a fraction in [0.5, 1), so the leading bit of x is worth 2^(e - 1) and the
        // 13th bit 2^(e - 13). For x = 1.5 that is 2^-12. A pair then adds a * b - a * (b + d) =
        // -a * d, where d is this step with the sign of b.
        int e = 0;
        std::frexp(x, &e);
        p.b.at(k, j) = x + std::copysign(std::ldexp(1.0f, e - 13), x);
      } else {
        p.b.at(k, j) = element(col_scale[j]);
      }
    }
  return p;
}

std::vector<unsigned char> header_bytes(int32_t width, int32_t height,
                                        size_t element_num) {
  // Elements start as zero bytes, which read back as 0.0f. The size follows element_num alone and
  // is not checked against width and height, so a test can build a header that disagrees with its
  // data.
  std::vector<unsigned char> b(8 + 4 * element_num, 0);
  std::memcpy(b.data(), &width, 4);
  std::memcpy(b.data() + 4, &height, 4);
  return b;
}

std::vector<unsigned char> matrix_bytes(const dense& m) {
  // Columns go first, as the encoding stores width before height. A matrix of 2 rows and 3 columns
  // takes 8 + 4 * 6 = 32 bytes.
  std::vector<unsigned char> b = header_bytes(m.cols, m.rows, m.v.size());
  // The guard keeps a possibly null data pointer of an empty vector away from memcpy.
  if (!m.v.empty()) std::memcpy(b.data() + 8, m.v.data(), 4 * m.v.size());
  return b;
}

void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

void write_matrix_file(const std::string& path, const dense& m) {
  write_bytes(path, matrix_bytes(m));
}

// Goes through the encoded bytes so that the loader does the cutting. Throws the loader's message
// when parsing fails; otherwise the caller owns the result and releases it with free_block_matrix.
block_matrix* to_blocked(const dense& m, int32_t E, size_t alignment) {
  std::vector<unsigned char> b = matrix_bytes(m);
  byte_source source = memory_source(b.data(), b.size());
  block_matrix* out = nullptr;
  std::string message;
  if (parse_block_matrix(&source, E, alignment, &out, &message) !=
      store_status::ok)
    throw std::runtime_error(message);
  return out;
}

dense to_dense(const block_matrix* m) {
  dense d(m->height, m->width);
  for (int32_t r = 0; r < m->height; ++r) {
    for (int32_t c = 0; c < m->width; ++c) {
      // Locate the block by walking extents, independent of E.
      int32_t bi = 0, row = r;
      // Heights come from the first block of each block row. With heights 4, 4 and 2, r = 9 drops
      // to 5 and then 1, ending in block row 2. The loop stops only because the heights add up to
      // m->height.
      while (row >= m->blocks[bi * m->block_col_num].height)
        row -= m->blocks[bi++ * m->block_col_num].height;
      int32_t bj = 0, col = c;
      while (col >= m->blocks[bi * m->block_col_num + bj].width)
        col -= m->blocks[bi * m->block_col_num + bj++].width;
      const matrix_block& blk = m->blocks[bi * m->block_col_num + bj];
      // Rows inside a block are blk.width elements apart, so a narrower block at the right edge
      // has a shorter stride.
      d.at(r, c) = blk.data[row * blk.width + col];
    }
  }
  return d;
}

namespace {

// A, B and C as one block each, the reference kernel `block_product` run on
// them: C + A x B.
void reference_into(block_kernel_fn block_product, const dense& a,
                    const dense& b, dense* c) {
  // matrix_block lists width before height. Its data pointer is not const, hence the cast for the
  // two operands; the product goes into c's own storage.
  matrix_block ab{a.cols, a.rows, const_cast<float*>(a.v.data())};
  matrix_block bb{b.cols, b.rows, const_cast<float*>(b.v.data())};
  matrix_block cb{c->cols, c->rows, c->v.data()};
  block_product(&ab, &bb, &cb);
}

}  // namespace

dense reference_split(const dense& a, const dense& b) {
  dense c(a.rows, b.cols);
  reference_into(&reference_split_block, a, b, &c);
  return c;
}

dense reference_single(const dense& a, const dense& b) {
  dense c(a.rows, b.cols);
  reference_into(&reference_single_block, a, b, &c);
  return c;
}

// *c is both input and output: it must already be a.rows x b.cols, and its old values are part of
// the sum.
void add_single_reference(const dense& a, const dense& b, dense* c) {
  reference_into(&reference_single_block, a, b, c);
}

bool same_bits(const dense& expected, const dense& actual, std::string* why) {
  // Shapes are compared first, since the loop below uses one index for both vectors.
  if (expected.rows != actual.rows || expected.cols != actual.cols) {
    *why = "shape " + std::to_string(actual.rows) + "x" +
           std::to_string(actual.cols) + ", expected " +
           std::to_string(expected.rows) + "x" + std::to_string(expected.cols);
    return false;
  }
  for (size_t i = 0; i < expected.v.size(); ++i) {
    // Works on bits, so +0.0 differs from -0.0 and NaNs with the same payload match. Nine
    // significant digits tell any two different finite floats apart in the message, and the hex
    // form covers the rest.
    if (float_bits(expected.v[i]) != float_bits(actual.v[i])) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "element (%zu, %zu): expected %.9g (0x%08x), got %.9g "
                    "(0x%08x)",
                    i / expected.cols, i % expected.cols, expected.v[i],
                    float_bits(expected.v[i]), actual.v[i],
                    float_bits(actual.v[i]));
      *why = text;
      return false;
    }
  }
  return true;
}

product_inputs integer_inputs(int32_t rows, int32_t inner, int32_t cols) {
  product_inputs in{
      integer_matrix(rows, inner, 1), integer_matrix(inner, cols, 2), {}};
  // Entries are at most 8 in size, so a sum over the depth stays within 64 * inner. Up to a depth
  // of 262144 that is at most 2^24, where a float still holds every integer.
  in.c = reference_split(in.a, in.b);
  return in;
}

void write_inputs(const temp_dir& dir, const std::string& n,
                  const product_inputs& in) {
  write_matrix_file(dir.file("a" + n + ".matrix"), in.a);
  write_matrix_file(dir.file("b" + n + ".matrix"), in.b);
  write_matrix_file(dir.file("c" + n + ".matrix"), in.c);
}

// Rounding makes the double sum depend on its order, so elements are visited block by block. Each
// difference is taken in float and widened afterwards. The int64_t factors keep (bi + 1) * E from
// overflowing near the int32_t limit, and E must be positive for the outer loops to end.
double blocked_abs_diff(const dense& c, const dense& r, int32_t E) {
  double sum = 0.0;
  for (int32_t bi = 0; bi * int64_t{E} < c.rows; ++bi)
    for (int32_t bj = 0; bj * int64_t{E} < c.cols; ++bj)
      for (int32_t i = bi * E; i < c.rows && i < (bi + 1) * int64_t{E}; ++i)
        for (int32_t j = bj * E; j < c.cols && j < (bj + 1) * int64_t{E}; ++j)
          sum += double(std::fabs(c.at(i, j) - r.at(i, j)));
  return sum;
}

dense blocked_product(const dense& a, const dense& b, int32_t E,
                      int32_t threads, const kernel_binding& kernel) {
  // prepare returns null when the kernel can run, otherwise the reason for its refusal, which is
  // thrown before anything is allocated.
  if (const char* reason = kernel.prepare())
    throw std::runtime_error(std::string(kernel.name) + ": " + reason);
  const size_t alignment = kernel.block_alignment;
  benchmark_run run{};
  run.program = "test";
  run.thread_num = threads;
  run.each_block_width = E;
  std::vector<mul_task> tasks(threads);
  std::vector<thread_handle> handles(threads);
  run.tasks = tasks.data();
  run.handles = handles.data();
  run.a = to_blocked(a, E, alignment);
  run.b = to_blocked(b, E, alignment);
  std::string message;
  // C is b.cols wide and a.rows high, width first, and uses the same E and alignment as its
  // operands.
  if (new_zero_block_matrix(b.cols, a.rows, E, alignment, &run.c, &message) !=
      store_status::ok)
    throw std::runtime_error(message);
  // Must come before the workspaces are allocated: assigning a whole mul_task resets its workspace
  // too.
  for (int32_t i = 0; i < threads; ++i)
    tasks[i] = mul_task{run.a, run.b, run.c, i, threads, 0, 1};
  const bool ready = allocate_workspaces(
      &run, kernel.workspace_bytes(largest_block_edge(&run)));
  double ms = 0;
  // The && skips the workers when a workspace is missing. The outcome is thrown only after the
  // releases below, so a failed run gives its storage back as well.
  const bool ran = ready && run_workers_timed(&run, kernel.worker, &ms);
  // Copied out before run.c is freed; the dense result has its own storage.
  dense c = to_dense(run.c);
  for (const mul_task& task : tasks) release_storage(task.workspace);
  free_block_matrix(run.a);
  free_block_matrix(run.b);
  free_block_matrix(run.c);
  if (!ran) throw std::runtime_error("workspaces or workers failed");
  return c;
}

namespace {

// TMPDIR when it names something, else /tmp.
std::string temporary_folder() {
  const char* named = std::getenv("TMPDIR");
  // Testing for null comes first, because an unset variable gives a null pointer while an empty
  // one gives "".
  return named != nullptr && *named != '\0' ? named : "/tmp";
}

}  // namespace

temp_dir::temp_dir() : temp_dir(temporary_folder()) {}

temp_dir::temp_dir(const std::string& parent) {
  std::string pattern =
      (std::filesystem::path(parent) / "vantor-test-XXXXXX").string();
  // mkdtemp overwrites the trailing X characters with the name it made, so the pattern is copied
  // into a writable buffer with its own terminator, and path is read back from there.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path = buffer.data();
}

// Owner rights are added to an entry before the iterator steps on and opens it, which lets the
// walk enter folders that a test had closed. Failures of the permission changes and the removal
// land in ignored.
temp_dir::~temp_dir() {
  std::error_code ignored;
  // Restore permissions that a test may have taken away, then remove.
  for (auto& entry : std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied,
           ignored))
    std::filesystem::permissions(entry.path(),
                                 std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}

run_result run_program(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& cwd, double timeout_seconds,
                       const char* stdout_path,
                       unsigned long long address_space_limit) {
  run_options options;
  options.timeout_seconds = timeout_seconds;
  options.stdout_path = stdout_path;
  options.address_space_limit = address_space_limit;
  return run_program_with(program, args, cwd, options);
}

// The sanitizers of this build, as the compilers announce them.
#if defined(__SANITIZE_ADDRESS__)
#define VANTOR_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VANTOR_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Defining the macro twice with the same value is allowed, so a compiler that reports a sanitizer
// both ways still builds.
#define VANTOR_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VANTOR_TEST_TSAN 1
#endif
#endif

bool sanitized_build() {
#if defined(VANTOR_TEST_ASAN) || defined(VANTOR_TEST_TSAN)
  return true;
#else
  return false;
#endif
}

bool thread_sanitized_build() {
#if defined(VANTOR_TEST_TSAN)
  return true;
#else
  return false;
#endif
}

namespace {

// The environment for a child that runs as another user in `cwd`: a
// suppressions file that a sanitizer option names is copied into `cwd`
// (world-readable) and the option pointed at the copy, since the checkout
// that holds the original may be closed to that user.
std::vector<std::string> environment_for_other_user(const std::string& cwd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    const size_t at = entry.find("suppressions=");
    // The suffix test limits the rewrite to variables such as TSAN_OPTIONS. In
    // TSAN_OPTIONS=suppressions=/s/t.supp:verbosity=1, begin is 26 and end 35, which cuts out
    // /s/t.supp; without a separator, end is npos and the path runs to the end of the entry.
    if (equals != std::string::npos && at != std::string::npos &&
        name.size() > 8 && name.compare(name.size() - 8, 8, "_OPTIONS") == 0) {
      const size_t begin = at + 13;
      const size_t end = entry.find_first_of(": ", begin);
      const std::string original = entry.substr(begin, end - begin);
      const std::string copy = cwd + "/." + name + "-suppressions";
      std::error_code failed;
      std::filesystem::copy_file(
          original, copy, std::filesystem::copy_options::overwrite_existing,
          failed);
      if (failed)
        throw std::runtime_error("cannot copy " + original + ": " +
                                 failed.message());
      // The copy inherits the original's mode, which might not let the other user read it.
      chmod(copy.c_str(), 0644);
      entry.replace(begin,
                    end == std::string::npos ? std::string::npos : end - begin,
                    copy);
    }
    env.push_back(entry);
  }
  return env;
}

}  // namespace

exec_args::exec_args(const std::string& program,
                     const std::vector<std::string>& args) {
  text.push_back(program);
  text.insert(text.end(), args.begin(), args.end());
  // Taking addresses after the last insertion matters: growing text would move the strings and
  // invalidate the pointers.
  for (auto& s : text) argv.push_back(s.data());
  argv.push_back(nullptr);
}

pid_t start_program(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::string& cwd, const run_options& options,
                    int out_fd, int err_fd) {
  exec_args command(program, args);
  std::vector<std::string> env_text;
  std::vector<char*> env;
  if (options.user_id >= 0) {
    // Built in the parent, where an exception can still reach the caller. env_text owns the
    // characters and has to outlive env.
    env_text = environment_for_other_user(cwd);
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    if (options.close_stdout) {
      close(1);
    } else if (options.stdout_path != nullptr) {
      // This open happens before setuid and chdir, so it uses the parent's rights and resolves a
      // relative path in the parent's folder.
      dup2(open(options.stdout_path, O_WRONLY), 1);
    } else {
      dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    }
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    // exec keeps the signal mask and ignored signals, so both are reset here to make the program
    // independent of how the test runner was started.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    if (options.user_id >= 0) {
      const uid_t id = static_cast<uid_t>(options.user_id);
      // The user id changes last; once root is given up, the group calls would be refused.
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
        _exit(125);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (options.address_space_limit != 0) {
      // Soft and hard limit are set together, so an unprivileged program cannot raise its own
      // limit again.
      rlimit limit{options.address_space_limit, options.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (options.user_id >= 0)
      execve(program.c_str(), command.argv.data(), env.data());
    else
      execv(program.c_str(), command.argv.data());
    _exit(127);
  }
  return pid;
}

run_result run_program_with(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& cwd,
                            const run_options& options) {
  const double timeout_seconds = options.timeout_seconds;
  int out_pipe[2], err_pipe[2];
  // The program keeps the copies that dup2 puts on 1 and 2, while close-on-exec removes the
  // original ends from it.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid =
      start_program(program, args, cwd, options, out_pipe[1], err_pipe[1]);
  // End of file arrives when the last writer closes, so the parent must not hold a write end
  // itself.
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration<double>(timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_num = 2;
  while (open_num > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // Nothing ready, or a signal interrupted the wait: the loop recomputes the time left and
    // decides there.
    if (poll(fds, 2, int(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, size_t(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished stream stays in the array while the
        // other is still read.
        fds[i].fd = -1;
        --open_num;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int wstatus = 0;
  // Waiting follows the draining, because a child stuck on a full pipe could not exit. After a
  // kill at the deadline the status is 128 + 9 = 137.
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}

// Builds the expected first line with one decimal: 1234.56 becomes "Check Result: 1234.6" and a
// newline.
std::string check_line(double sum) {
  std::ostringstream out;
  out << "Check Result: " << std::fixed << std::setprecision(1) << sum << "\n";
  return out.str();
}

// Returns the index of the first non-digit from at on, or text.size(). An unchanged index tells
// the caller that no digit was there.
size_t skip_digits(const std::string& text, size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

// Accepts "T= 12.3(ms)" plus a newline: digits from index 3 end at 5, the point is there, and one
// decimal leads to "(ms)" at 7. "T= .5(ms)" fails for lack of a whole part, "T= 1.25(ms)" for its
// second decimal.
bool is_time_line(const std::string& line) {
  if (line.rfind("T= ", 0) != 0) return false;
  size_t at = skip_digits(line, 3);
  if (at == 3 || at >= line.size() || line[at] != '.') return false;
  const size_t fraction = at + 1;
  at = skip_digits(line, fraction);
  return at == fraction + 1 &&
         line.compare(at, std::string::npos, "(ms)\n") == 0;
}

void expect_report(const run_result& r, const std::string& check) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Has to be an ASSERT: it proves that r.out is at least as long as check, without which the
  // substr below could throw. A failed ASSERT leaves this helper, not the calling test.
  ASSERT_EQ(r.out.substr(0, check.size()), check) << r.out;
  EXPECT_TRUE(is_time_line(r.out.substr(check.size()))) << r.out;
}

void expect_failure(const run_result& r, const char* program, int status,
                    const std::string& part) {
  ASSERT_FALSE(r.timed_out) << "the program hung";
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  // The first newline must be the last character, so the message is exactly one line. For an empty
  // r.err both sides equal npos and this passes, but the prefix check below then fails.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(r.err.rfind(std::string(program) + ": ", 0), 0u) << r.err;
}
