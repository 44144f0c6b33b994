// SPDX-License-Identifier: BSD-3-Clause
#include "driver/driver.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>

#include "platform/counter.h"
#include "platform/memory.h"
#include "platform/text.h"

// "矩阵大小", "线程个数" and "每个块的边长" in GBK.
const char usage_text[] =
    "usage:\n"
    "\tvantor N thread_num each_block_width\n"
    "parameters:\n"
    "\tN: \xBE\xD8\xD5\xF3\xB4\xF3\xD0\xA1\n"
    "\tthread_num: \xCF\xDF\xB3\xCC\xB8\xF6\xCA\xFD\n"
    "\teach_block_width:\xC3\xBF\xB8\xF6\xBF\xE9\xB5\xC4\xB1\xDF\xB3\xA4";
const size_t usage_text_size = sizeof usage_text - 1;

int32_t read_count(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

namespace {

int exit_for(store_status status) {
  return status == store_status::out_of_memory ? exit_no_resources
                                               : exit_bad_input;
}

}  // namespace

bool prepare_run(int argc, char** argv, size_t block_alignment,
                 benchmark_run* run, int* exit_status) {
  *run = benchmark_run{};
  run->program = argc > 0 && argv[0] != nullptr ? base_name(argv[0]) : "vantor";
  // Output to a closed pipe is a failed write, reported like any other.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc != 4) {
    std::cout.write(usage_text, usage_text_size);
    std::cout.flush();
    if (!std::cout) {
      std::fprintf(stderr,
                   "%s: cannot write the usage text to standard output\n",
                   run->program);
      *exit_status = exit_output_failed;
      return false;
    }
    *exit_status = exit_ok;
    return false;
  }
  const char* program = run->program;
  run->thread_num = read_count(argv[2]);
  run->each_block_width = read_count(argv[3]);
  if (run->thread_num < 0) {
    std::fprintf(stderr, "%s: thread_num is %d; it must be 0 or more\n",
                 program, run->thread_num);
    *exit_status = exit_bad_arguments;
    return false;
  }
  if (run->each_block_width < 1) {
    std::fprintf(stderr, "%s: each_block_width is %d; it must be 1 or more\n",
                 program, run->each_block_width);
    *exit_status = exit_bad_arguments;
    return false;
  }

  const size_t worker_num = static_cast<size_t>(run->thread_num);
  run->tasks = static_cast<mul_task*>(
      allocate_storage(worker_num * sizeof(mul_task), 0));
  run->handles = static_cast<thread_handle*>(
      allocate_storage(worker_num * sizeof(thread_handle), 0));
  if (run->tasks == nullptr || run->handles == nullptr) {
    std::fprintf(stderr,
                 "%s: cannot allocate the task and handle arrays for %d "
                 "workers (%zu bytes)\n",
                 program, run->thread_num,
                 worker_num * (sizeof(mul_task) + sizeof(thread_handle)));
    *exit_status = exit_no_resources;
    return false;
  }

  const std::string names[3] = {std::string("a") + argv[1] + ".matrix",
                                std::string("b") + argv[1] + ".matrix",
                                std::string("c") + argv[1] + ".matrix"};
  const std::string shown[3] = {printable(names[0]), printable(names[1]),
                                printable(names[2])};
  block_matrix** loaded[3] = {&run->a, &run->b, &run->r};
  for (int m = 0; m < 3; ++m) {
    std::string message;
    store_status status =
        load_block_matrix(names[m].c_str(), run->each_block_width,
                          block_alignment, loaded[m], &message);
    if (status != store_status::ok) {
      std::fprintf(stderr, "%s: %s\n", program, message.c_str());
      *exit_status = exit_for(status);
      return false;
    }
  }

  const block_matrix* a = run->a;
  const block_matrix* b = run->b;
  const block_matrix* r = run->r;
  if (a->width != b->height || r->height != a->height || r->width != b->width) {
    std::fprintf(stderr,
                 "%s: the matrices do not fit together (rows x columns): "
                 "A %s is %d x %d, B %s is %d x %d, reference %s is %d x %d\n",
                 program, shown[0].c_str(), a->height, a->width,
                 shown[1].c_str(), b->height, b->width, shown[2].c_str(),
                 r->height, r->width);
    *exit_status = exit_shape_mismatch;
    return false;
  }

  std::string message;
  store_status status =
      new_zero_block_matrix(r->width, r->height, run->each_block_width,
                            block_alignment, &run->c, &message);
  if (status != store_status::ok) {
    std::fprintf(stderr, "%s: result matrix C: %s\n", program, message.c_str());
    *exit_status = exit_for(status);
    return false;
  }

  for (int32_t i = 0; i < run->thread_num; ++i)
    run->tasks[i] = mul_task{run->a, run->b, run->c, i, run->thread_num, 0, 1};
  return true;
}

bool run_workers_timed(benchmark_run* run, thread_entry worker,
                       double* elapsed_ms) {
  int32_t started = 0;
  int failure = 0;
  const int64_t frequency = counter_frequency();
  const int64_t start = counter_now();
  for (; started < run->thread_num; ++started) {
    failure =
        start_thread(&run->handles[started], worker, &run->tasks[started]);
    if (failure != 0) break;
  }
  join_threads(run->handles, started);
  const int64_t end = counter_now();
  if (failure != 0) {
    std::fprintf(stderr,
                 "%s: cannot start worker %d of %d: %s (%s); the %d started "
                 "workers were joined\n",
                 run->program, started + 1, run->thread_num,
                 std::strerror(failure), thread_limits_text(), started);
    return false;
  }
  *elapsed_ms = elapsed_milliseconds(start, end, frequency);
  return true;
}

double elapsed_milliseconds(int64_t start, int64_t end, int64_t frequency) {
  const int64_t ticks = end - start;
  const double ticks_per_ms = static_cast<double>(frequency) / 1000.0;
  return static_cast<double>(ticks) / ticks_per_ms;
}

void write_report(std::ostream& out, double difference_sum, double elapsed_ms) {
  out << "Check Result: " << std::setiosflags(std::ios_base::fixed)
      << std::setprecision(1) << difference_sum << std::endl;
  out << "T= " << std::setiosflags(std::ios_base::fixed) << std::setprecision(1)
      << static_cast<float>(elapsed_ms) << "(ms)\n";
}

int finish_run(benchmark_run* run, double elapsed_ms) {
  const double difference_sum = sum_abs_diff(run->c, run->r);
  write_report(std::cout, difference_sum, elapsed_ms);
  std::cout.flush();
  if (!std::cout) {
    std::fprintf(stderr, "%s: cannot write the report to standard output\n",
                 run->program);
    return exit_output_failed;
  }
  return exit_ok;
}

bool kernel_ready(int argc, char** argv, const char* reason, int* exit_status) {
  if (reason == nullptr) return true;
  const char* program =
      argc > 0 && argv[0] != nullptr ? base_name(argv[0]) : "vantor";
  std::fprintf(stderr, "%s: %s\n", program, reason);
  *exit_status = exit_bad_arguments;
  return false;
}

int32_t largest_block_edge(const benchmark_run* run) {
  int32_t extent = run->a->width;
  if (run->a->height > extent) extent = run->a->height;
  if (run->b->width > extent) extent = run->b->width;
  return extent < run->each_block_width ? extent : run->each_block_width;
}

bool allocate_workspaces(benchmark_run* run, size_t bytes) {
  if (bytes == 0) return true;
  // Whole cache lines, so that no two workers' workspaces share one.
  const size_t line = 64;
  const size_t rounded =
      bytes > SIZE_MAX - line ? 0 : (bytes + line - 1) / line * line;
  for (int32_t i = 0; i < run->thread_num; ++i) {
    void* workspace = rounded == 0 ? nullptr : allocate_storage(rounded, line);
    if (workspace == nullptr) {
      std::fprintf(stderr,
                   "%s: cannot allocate the kernel workspace of worker %d of "
                   "%d (%zu bytes)\n",
                   run->program, i + 1, run->thread_num, bytes);
      return false;
    }
    run->tasks[i].workspace = workspace;
  }
  return true;
}
