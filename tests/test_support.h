// SPDX-License-Identifier: BSD-3-Clause
// Shared by the tests: dense matrices, .matrix bytes, the reference
// products, kernels bound as values, and a runner for the built programs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "matrix/block_matrix.h"
#include "platform/threads.h"
#include "worker/mul_task.h"

// A dense row-major matrix.
struct dense {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<float> v;
  dense() = default;
  dense(int32_t r, int32_t c) : rows(r), cols(c), v(size_t(r) * c, 0.0f) {}
  float& at(int32_t r, int32_t c) { return v[size_t(r) * cols + c]; }
  float at(int32_t r, int32_t c) const { return v[size_t(r) * cols + c]; }
};

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Deterministic values: small integers, or floats of mixed magnitude whose
// products and sums round.
dense integer_matrix(int32_t rows, int32_t cols, uint32_t seed);
dense rounding_matrix(int32_t rows, int32_t cols, uint32_t seed);

// A and B whose exact products the two arithmetics round differently: every
// product of two elements is inexact in float, the second half of the depth
// cancels the first half to a few units of its last place, and the scale of
// C's elements runs from 2^10 to 2^70, so that the difference between the two
// arithmetics survives the one-decimal report and the order of the
// difference sum shows in it.
struct operand_pair {
  dense a, b;
};
operand_pair cancelling_operands(int32_t rows, int32_t inner, int32_t cols,
                                 uint32_t seed);

// The .matrix encoding: int32 width, int32 height, elements row-major.
std::vector<unsigned char> matrix_bytes(const dense& m);
// A header that gives width x height, followed by element_num zero elements
// (any number: a header may lie about the elements that follow).
std::vector<unsigned char> header_bytes(int32_t width, int32_t height,
                                        size_t element_num = 0);
void write_matrix_file(const std::string& path, const dense& m);
void write_bytes(const std::string& path, const std::vector<unsigned char>& b);

// Cuts a dense matrix into blocks through the real loader (memory source).
block_matrix* to_blocked(const dense& m, int32_t E, size_t alignment = 0);
dense to_dense(const block_matrix* m);

// The reference products (kernel_reference/) over whole matrices, each
// matrix one block: from +0.0, in vantor_split's arithmetic (the double
// multiply-add rounded to float every step) and in vantor_sse's (every
// product and sum rounded to float); and C + A x B in vantor_sse's, into *c.
dense reference_split(const dense& a, const dense& b);
dense reference_single(const dense& a, const dense& b);
void add_single_reference(const dense& a, const dense& b, dense* c);

// Index of the first element whose bits differ, or -1; with a message.
bool same_bits(const dense& expected, const dense& actual, std::string* why);

// A, B and their product in small integers, exact in every arithmetic, and
// their files aN.matrix, bN.matrix and cN.matrix in a folder.
struct product_inputs {
  dense a, b, c;
};
product_inputs integer_inputs(int32_t rows, int32_t inner, int32_t cols);
struct temp_dir;
void write_inputs(const temp_dir& dir, const std::string& n,
                  const product_inputs& in);

// Sum |c - r| in the order of the blocked store, for the expected report.
double blocked_abs_diff(const dense& c, const dense& r, int32_t E);

// A kernel policy (worker/block_kernel.h) as values, for tables of kernels.
struct kernel_binding {
  const char* name;
  thread_entry worker;  // mul_worker<kernel>
  size_t block_alignment;
  size_t (*workspace_bytes)(int32_t edge);
  const char* (*prepare)();
};
inline void PrintTo(const kernel_binding& k, std::ostream* out) {
  *out << k.name;
}
template <class kernel>
kernel_binding bind_kernel(const char* name) {
  static_assert(check_block_kernel<kernel>(), "");
  return kernel_binding{name, &mul_worker<kernel>, kernel::block_alignment,
                        &kernel::workspace_bytes, &kernel::prepare};
}

// The product on `threads` workers through the driver's own timed window and
// workspaces, as benchmark_main runs `kernel`: prepared (a refusal throws),
// blocks on its alignment, a workspace per worker when it asks for one.
dense blocked_product(const dense& a, const dense& b, int32_t E,
                      int32_t threads, const kernel_binding& kernel);

// A temporary folder, removed with everything in it at the end.
struct temp_dir {
  std::string path;
  temp_dir();  // in the system's temporary folder (TMPDIR, else /tmp)
  explicit temp_dir(const std::string& parent);
  ~temp_dir();
  std::string file(const std::string& name) const { return path + "/" + name; }
};

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in folder `cwd`, stdin from /dev/null.
// `stdout_path`, when given, replaces the pipe for standard output.
run_result run_program(const std::string& program,
                       const std::vector<std::string>& args,
                       const std::string& cwd, double timeout_seconds = 120,
                       const char* stdout_path = nullptr,
                       unsigned long long address_space_limit = 0);

// The argument vector of `program args` for execv: the strings, and `argv`
// pointing into them, ending in a null pointer.
struct exec_args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  exec_args(const std::string& program, const std::vector<std::string>& args);
  exec_args(const exec_args&) = delete;
  exec_args& operator=(const exec_args&) = delete;
};

// How run_program_with starts the child, beyond run_program's arguments.
struct run_options {
  double timeout_seconds = 120;
  const char* stdout_path = nullptr;  // replaces the pipe for standard output
  bool close_stdout = false;          // standard output closed instead
  unsigned long long address_space_limit = 0;  // RLIMIT_AS when not 0
  int user_id = -1;  // when >= 0: the child runs as this user and group id
                     // (needs root); it enters `cwd` as that user, and a
                     // sanitizer suppressions file named in the environment
                     // is copied into `cwd` for it (exit 125: no such user,
                     // 126: it cannot enter `cwd`)
};
// Starts `program` with `args` as run_program_with does, without waiting:
// standard input from /dev/null, standard output and error to `out_fd` and
// `err_fd` (-1: /dev/null), an empty signal mask and the default action for
// SIGINT, SIGTERM, SIGHUP and SIGPIPE. The process id.
pid_t start_program(const std::string& program,
                    const std::vector<std::string>& args,
                    const std::string& cwd, const run_options& options,
                    int out_fd, int err_fd);
run_result run_program_with(const std::string& program,
                            const std::vector<std::string>& args,
                            const std::string& cwd, const run_options& options);

// The report's first line for a difference sum, as the programs print it.
std::string check_line(double sum);

// Digits from `at` on; returns the position after them (at when none).
size_t skip_digits(const std::string& text, size_t at);

// "T= <digits>.<digit>(ms)\n"
bool is_time_line(const std::string& line);

// A completed run: exit 0, nothing on standard error, the expected check line
// and a time line on standard output.
void expect_report(const run_result& r, const std::string& check);

// One line on standard error that starts with the program's name and holds
// `part`; nothing on standard output; exit `status`.
void expect_failure(const run_result& r, const char* program, int status,
                    const std::string& part);

// True in a build with AddressSanitizer or ThreadSanitizer: such programs
// reserve terabytes of address space and cannot run under RLIMIT_AS.
bool sanitized_build();
// True in a build with ThreadSanitizer.
bool thread_sanitized_build();
