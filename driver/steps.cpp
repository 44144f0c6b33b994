// SPDX-License-Identifier: BSD-3-Clause
#include "driver/steps.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>

#include "driver/digest.h"
#include "driver/driver.h"
#include "platform/counter.h"
#include "platform/memory.h"

namespace {

// Carries a matrix multiplication benchmark from its command line to its printed result, reporting
// problems through returned failure values. Data moves from run_arguments into benchmark_run,
// which collects the arrays, matrices and task records that the workers and the final comparison
// use. Allocations are stored in that struct as they are made, so release_run can clean up after a
// step that stopped half way. Order matters: allocate_workers resets the struct, make_product
// needs the loaded matrices and rewrites whole task records, and workspaces and the share must
// therefore come after it.
int exit_for(store_status status) {
  return status == store_status::out_of_memory ? exit_no_resources
                                               : exit_bad_input;
}

}  // namespace

failure read_arguments(int argc, char** argv, run_arguments* args) {
  *args = run_arguments{};
  // An argc of 0 or a null argv[0] leaves the default program name in place for messages.
  if (argc > 0 && argv[0] != nullptr) args->program = base_name(argv[0]);
  ignore_broken_pipes();
  args->argument_count = argc > 0 ? argc - 1 : 0;
  // argc counts the program name too, so 4 means three arguments. The usage case returns success,
  // so the caller has to test args->usage before using the other fields.
  if (argc != 4) {
    args->usage = true;
    return failure{};
  }
  args->n = argv[1];
  args->thread_num = read_count(argv[2]);
  args->each_block_width = read_count(argv[3]);
  if (args->thread_num < 0)
    return make_failure(exit_bad_arguments,
                        "thread_num is %d; it must be 0 or more",
                        args->thread_num);
  if (args->each_block_width < 1)
    return make_failure(exit_bad_arguments,
                        "each_block_width is %d; it must be 1 or more",
                        args->each_block_width);
  return failure{};
}

failure write_usage() {
  if (!write_standard_output(usage_text, usage_text_size))
    return failure{exit_output_failed,
                   "cannot write the usage text to standard output"};
  return failure{};
}

failure choose_kernel_path(const char* refusal) {
  if (refusal == nullptr) return failure{};
  return failure{exit_bad_arguments, refusal};
}

// The old contents of *run are overwritten, not released, so it must not hold a live run on entry.
failure allocate_workers(const run_arguments& args, benchmark_run* run) {
  *run = benchmark_run{};
  run->program = args.program;
  run->thread_num = args.thread_num;
  run->each_block_width = args.each_block_width;
  // Relies on thread_num being 0 or more, as read_arguments checks; a negative value would wrap to
  // a huge size_t.
  const size_t worker_num = static_cast<size_t>(run->thread_num);
  run->tasks = static_cast<mul_task*>(
      allocate_storage(worker_num * sizeof(mul_task), 0));
  run->handles = static_cast<thread_handle*>(
      allocate_storage(worker_num * sizeof(thread_handle), 0));
  // The storage is raw, so each record is constructed in place. This comes before the failure test
  // because release_run reads every record's workspace even when only the handle array could not
  // be allocated.
  if (run->tasks != nullptr)
    for (size_t i = 0; i < worker_num; ++i) new (&run->tasks[i]) mul_task{};
  // Nothing is freed here: if one array was allocated, its pointer stays in *run for release_run.
  if (run->tasks == nullptr || run->handles == nullptr)
    return make_failure(
        exit_no_resources,
        "cannot allocate the task and handle arrays for %d workers (%zu "
        "bytes)",
        run->thread_num,
        worker_num * (sizeof(mul_task) + sizeof(thread_handle)));
  return failure{};
}

// For example, 'a' and "512" give "a512.matrix".
std::string input_name(char matrix, const std::string& n) {
  return std::string(1, matrix) + n + ".matrix";
}

failure open_inputs(const std::string& n, input_files* files) {
  *files = input_files{};
  // The order matches the letters of "abc" below, so the reference product R is read from the file
  // whose name starts with c.
  matrix_file* opened[3] = {&files->a, &files->b, &files->r};
  for (int m = 0; m < 3; ++m) {
    std::string message;
    if (open_matrix_file(input_name("abc"[m], n).c_str(), opened[m],
                         &message) != store_status::ok) {
      close_inputs(files);
      return failure{exit_bad_input, message};
    }
  }
  return failure{};
}

void close_inputs(input_files* files) {
  for (matrix_file* m : {&files->a, &files->b, &files->r}) close_matrix_file(m);
}

failure check_shapes(const input_files& files, int32_t each_block_width) {
  // Indexing limits are tested before the shapes are compared, so a file that breaks both rules
  // ends with exit_bad_input, not exit_shape_mismatch.
  for (const matrix_file* m : {&files.a, &files.b, &files.r}) {
    std::string reason;
    if (!fits_int32_indexing(m->width, m->height, each_block_width, &reason))
      return failure{exit_bad_input, m->path + ": " + reason};
  }
  const matrix_file& a = files.a;
  const matrix_file& b = files.b;
  const matrix_file& r = files.r;
  // Heights are rows and widths are columns: A of 2 x 3 and B of 3 x 4 need a reference of 2 x 4.
  if (a.width != b.height || r.height != a.height || r.width != b.width)
    return make_failure(
        exit_shape_mismatch,
        "the matrices do not fit together (rows x columns): A %s is %d x %d, "
        "B %s is %d x %d, reference %s is %d x %d",
        a.path.c_str(), a.height, a.width, b.path.c_str(), b.height, b.width,
        r.path.c_str(), r.height, r.width);
  return failure{};
}

failure load_inputs(const std::string& n, size_t block_alignment,
                    input_files* files, benchmark_run* run) {
  *files = input_files{};
  matrix_file* opened[3] = {&files->a, &files->b, &files->r};
  block_matrix** loaded[3] = {&run->a, &run->b, &run->r};
  for (int m = 0; m < 3; ++m) {
    std::string message;
    store_status status =
        open_matrix_file(input_name("abc"[m], n).c_str(), opened[m], &message);
    // Loading is tried only after a successful open, so status and message come from whichever of
    // the two calls failed first.
    if (status == store_status::ok)
      status = load_matrix_file(opened[m], run->each_block_width,
                                block_alignment, loaded[m], &message);
    if (status != store_status::ok) return failure{exit_for(status), message};
  }
  return failure{};
}

failure make_product(size_t block_alignment, benchmark_run* run) {
  std::string message;
  // C takes its shape from R alone, which is right for A times B only once check_shapes has
  // passed.
  const store_status status = new_zero_block_matrix(
      run->r->width, run->r->height, run->each_block_width, block_alignment,
      &run->c, &message);
  if (status != store_status::ok)
    return failure{exit_for(status), "result matrix C: " + message};
  // Assigns each record as a whole, so a workspace pointer stored earlier would be lost. Workers
  // differ only in the index i.
  for (int32_t i = 0; i < run->thread_num; ++i)
    run->tasks[i] = mul_task{run->a, run->b, run->c, i, run->thread_num, 0, 1};
  return failure{};
}

namespace {

// B's height is not a parameter because check_shapes has made it equal to A's width.
int32_t largest_edge(int32_t a_width, int32_t a_height, int32_t b_width,
                     int32_t each_block_width) {
  int32_t extent = a_width;
  if (a_height > extent) extent = a_height;
  if (b_width > extent) extent = b_width;
  // With extents 300, 200 and 500, a block width of 128 gives 128, while 1024 gives 500.
  return extent < each_block_width ? extent : each_block_width;
}

}  // namespace

int32_t largest_block_edge(const benchmark_run* run) {
  return largest_edge(run->a->width, run->a->height, run->b->width,
                      run->each_block_width);
}

int32_t largest_block_edge(const input_files& files, int32_t each_block_width) {
  return largest_edge(files.a.width, files.a.height, files.b.width,
                      each_block_width);
}

failure allocate_workspaces(size_t bytes, benchmark_run* run) {
  if (bytes == 0) return failure{};
  // Whole cache lines, so that no two workers' workspaces share one.
  const size_t line = 64;
  // Rounds up to a multiple of 64: 100 becomes 163 / 64 * 64 = 128, and 64 stays 64. Since bytes
  // is not 0 here, a result of 0 can stand for a size too large to round, which the loop treats as
  // a failed allocation.
  const size_t rounded =
      bytes > SIZE_MAX - line ? 0 : (bytes + line - 1) / line * line;
  for (int32_t i = 0; i < run->thread_num; ++i) {
    void* workspace = rounded == 0 ? nullptr : allocate_storage(rounded, line);
    if (workspace == nullptr)
      return make_failure(exit_no_resources,
                          "cannot allocate the kernel workspace of worker %d "
                          "of %d (%zu bytes)",
                          i + 1, run->thread_num, bytes);
    // Stored at once, so that release_run finds the earlier workspaces if a later worker's
    // allocation fails.
    run->tasks[i].workspace = workspace;
  }
  return failure{};
}

// `ready` is called without a null test, so a kernel whose ready_share is null must skip this
// step.
failure hold_product_share(share_ready ready, benchmark_run* run) {
  run->share = new (std::nothrow) product_share();
  if (run->share == nullptr)
    return make_failure(exit_no_resources,
                        "cannot allocate the record the workers share");
  ready(run->share, run->tasks, run->thread_num);
  return failure{};
}

failure worker_start_failure(int32_t started, int32_t thread_num, int error,
                             const char* limits) {
  // `started` is a count, so adding 1 gives the failing worker's number from one: with 3 of 8
  // started, the message names worker 4 of 8.
  return make_failure(exit_no_resources,
                      "cannot start worker %d of %d: %s (%s); the %d started "
                      "workers were joined",
                      started + 1, thread_num, std::strerror(error), limits,
                      started);
}

failure run_workers(thread_entry worker, benchmark_run* run,
                    double* elapsed_ms) {
  // Serves as both the loop index and the number of valid handles. A failed start breaks out
  // before the increment, so the join below leaves out the handle that never got a thread.
  int32_t started = 0;
  int error = 0;
  const int64_t frequency = counter_frequency();
  const int64_t start = counter_now();
  for (; started < run->thread_num; ++started) {
    error = start_thread(&run->handles[started], worker, &run->tasks[started]);
    if (error != 0) break;
  }
  // Joined even after a failed start, because the running workers still use the task records and
  // matrices that release_run frees.
  join_threads(run->handles, started);
  // Read before the error test, so the window closes right after the join. On failure *elapsed_ms
  // is left unwritten.
  const int64_t end = counter_now();
  if (error != 0)
    return worker_start_failure(started, run->thread_num, error,
                                thread_limits_text());
  *elapsed_ms = elapsed_milliseconds(start, end, frequency);
  return failure{};
}

failure write_run_report(double difference_sum, double elapsed_ms,
                         const uint64_t* digest) {
  std::ostringstream report;
  write_report(report, difference_sum, elapsed_ms);
  if (digest != nullptr) report << digest_line(*digest);
  const std::string text = report.str();
  if (!write_standard_output(text.data(), text.size()))
    return failure{exit_output_failed,
                   "cannot write the report to standard output"};
  return failure{};
}

void release_run(benchmark_run* run) {
  // tasks can be null while thread_num is positive, when allocate_workers failed. The workspaces
  // go first because their only pointers are in the records freed below.
  if (run->tasks != nullptr)
    for (int32_t i = 0; i < run->thread_num; ++i)
      release_storage(run->tasks[i].workspace);
  // What the share holds is released before the record itself; the delete after it does nothing
  // for a null pointer.
  if (run->share != nullptr) release_product_share(run->share);
  delete run->share;
  release_storage(run->tasks);
  release_storage(run->handles);
  for (block_matrix* m : {run->a, run->b, run->r, run->c})
    if (m != nullptr) free_block_matrix(m);
  *run = benchmark_run{};
}

failure check_and_report(const benchmark_run* run, double elapsed_ms) {
  uint64_t digest = 0;
  // The digest is computed only on request, and a null pointer below keeps its line out of the
  // report.
  if (digest_asked()) digest = matrix_digest(run->c, 0, 0);
  return write_run_report(sum_abs_diff(run->c, run->r), elapsed_ms,
                          digest_asked() ? &digest : nullptr);
}

// `files` only carries names and shapes from load_inputs to check_shapes. On failure, whatever was
// already allocated stays in *run, so the caller still has to release it.
failure prepare_run(const run_arguments& args, size_t block_alignment,
                    benchmark_run* run) {
  failure f = allocate_workers(args, run);
  if (f.failed()) return f;
  input_files files;
  f = load_inputs(args.n, block_alignment, &files, run);
  if (f.failed()) return f;
  f = check_shapes(files, run->each_block_width);
  if (f.failed()) return f;
  return make_product(block_alignment, run);
}
