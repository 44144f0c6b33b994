// SPDX-License-Identifier: BSD-3-Clause
// vantor_scalapack: ScaLAPACK's psgemm on the files, command line, process
// grid and report of vantor_mpi, so that a sweep over ranks can set the
// distributed run beside a tuned library on the same ranks and cores.
//
//   mpirun [options] -np R vantor_scalapack N thread_num each_block_width
//
// Steps, each agreed by every rank (mpi/agreement.h: the lowest failing rank
// writes its one line, "vantor_scalapack: rank 2: ...", and every rank ends
// with its status): the arguments (the same on every rank), the settings
// (VANTOR_GRID and VANTOR_MPI_TIMEOUT, read as vantor_mpi reads them), the
// headers (the same sizes on every rank, shapes that fit), the layout
// (each rank's share of A, B, C and the reference), the reads, the timed
// window, the check and the report. The statuses are vantor_mpi's.
//
// Distribution. A .matrix file is row-major, which is column-major for the
// transpose: the library is given A^T, B^T and C^T as they lie in the files
// and computes C^T = B^T x A^T, which is C = A x B row by row. The grid
// PRxPC of vantor_mpi is a BLACS grid of PC process rows (C^T's rows, C's
// columns) by PR process columns (C's rows), numbered in column order, so
// that rank r holds, as in vantor_mpi, the parts of C at grid row r / PC and
// grid column r % PC: block rows i, i + PR, ... and block columns j, j + PC,
// ... (block cyclic, blocks of each_block_width, where vantor_mpi holds one
// contiguous share of each). Every rank reads its parts of A, B and the
// reference before the window, with collective MPI-IO through a
// distributed-array view (MPI_Type_create_darray) that lays them out as the
// library's local arrays, in calls of at most 16 MiB, and, as vantor_mpi,
// the parts of a partner rank for their checksums only: the readings must
// agree, so that inputs copied to each node are the same copies (status 3).
//
// Before the window the BLAS pool grows to thread_num threads (the library's
// threads, as in vantor_blas: baselines/blas_pool.h) and one untimed product
// of the first block of depth starts the pool, maps its buffers and opens
// the connections along the grid rows and columns. The window runs from an
// agreement that every rank reaches after its reads to one after every
// rank's psgemm returned, both read on rank 0; psgemm (alpha 1, beta 0) is
// all that runs inside it, nothing when thread_num is 0 (C stays zero).
//
// Check: each rank sums |C - R| over its parts in double, in the order of its
// local arrays; rank 0 adds the ranks' sums in rank order. With
// VANTOR_DIGEST=1 the digest line of driver/digest.h follows the report,
// each rank's part added up on rank 0. The library's
// bits depend on the grid, the width and the threads, so the sum is not
// vantor_mpi's: it is within the rounding of a float product.
//
// The library indexes a rank's local arrays with 32-bit integers: a rank
// whose part of a matrix exceeds 2^31 - 1 elements is refused (status 5),
// where more ranks would hold it.
#include <cblas.h>
#include <mpi.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselines/blas_pool.h"
#include "driver/digest.h"
#include "driver/driver.h"
#include "driver/steps.h"
#include "mpi/agreement.h"
#include "mpi/distributed_run.h"
#include "mpi/distribution.h"
#include "mpi/input_copies.h"
#include "mpi/tile_reads.h"
#include "platform/counter.h"
#include "platform/memory.h"
#include "platform/text.h"

// The C interface of BLACS and the Fortran one of ScaLAPACK's tools and
// PBLAS, as Debian's libscalapack-openmpi exports them.
extern "C" {
int Csys2blacs_handle(MPI_Comm comm);
void Cblacs_gridinit(int* context, const char* order, int rows, int cols);
void Cblacs_gridinfo(int context, int* rows, int* cols, int* row, int* col);
void Cblacs_gridexit(int context);
void Cblacs_exit(int keep_mpi);
int numroc_(const int* n, const int* nb, const int* iproc, const int* isrcproc,
            const int* nprocs);
void descinit_(int* desc, const int* m, const int* n, const int* mb,
               const int* nb, const int* irsrc, const int* icsrc,
               const int* context, const int* lld, int* info);
void psgemm_(const char* transa, const char* transb, const int* m, const int* n,
             const int* k, const float* alpha, const float* a, const int* ia,
             const int* ja, const int* desca, const float* b, const int* ib,
             const int* jb, const int* descb, const float* beta, float* c,
             const int* ic, const int* jc, const int* descc);
}

namespace {

// Elements of one read call (16 MiB), as vantor_mpi's reads.
constexpr int64_t most_read_elements = int64_t{1} << 22;

// One matrix of the library's: the transpose of a file's matrix, `rows` x
// `cols` (the file's width x height), and this rank's local array.
struct library_matrix {
  int rows;
  int cols;
  int local_rows;  // numroc over the process rows
  int local_cols;  // numroc over the process columns
  int desc[9];
  float* local;  // column-major, leading dimension max(1, local_rows)
};

struct scalapack_run {
  const char* program;
  int rank;
  int rank_num;
  int32_t thread_num;
  int32_t each_block_width;
  process_grid grid;  // PR x PC, as vantor_mpi
  int context;        // the BLACS grid: PC process rows x PR columns
  int my_row;         // BLACS process row: grid column r % PC
  int my_col;         // BLACS process column: grid row r / PC
  std::string names[3];
  library_matrix m[3];  // A^T, B^T, R^T
  library_matrix c;     // C^T
};

// The BLACS coordinates of rank q: (q % PC, q / PC).
int process_row_of(const scalapack_run& run, int q) {
  return q % run.grid.cols;
}
int process_col_of(const scalapack_run& run, int q) {
  return q / run.grid.cols;
}

int local_extent(int n, int nb, int at, int procs) {
  const int source = 0;
  return numroc_(&n, &nb, &at, &source, &procs);
}

// Shapes the matrix (rows x cols of the library) for rank q.
void shape_for(const scalapack_run& run, int q, int rows, int cols,
               library_matrix* x) {
  const int nb = run.each_block_width;
  x->rows = rows;
  x->cols = cols;
  x->local_rows = local_extent(rows, nb, process_row_of(run, q), run.grid.cols);
  x->local_cols = local_extent(cols, nb, process_col_of(run, q), run.grid.rows);
  x->local = nullptr;
}

int64_t local_elements(const library_matrix& x) {
  return int64_t{x.local_rows} * x.local_cols;
}

// Storage of at least one line, 64-byte aligned and zero-filled.
float* zeroed_floats(int64_t n) {
  const size_t bytes = n > 0 ? static_cast<size_t>(n) * sizeof(float) : 64;
  auto* p = static_cast<float*>(allocate_storage(bytes, 64));
  if (p != nullptr) std::memset(p, 0, bytes);
  return p;
}

// The settings step: the grid, the progress bound's reading, the processors
// and the BLAS pool.
failure check_settings(scalapack_run* run, const run_arguments& args,
                       const failure& read, const std::string& bound_message,
                       const std::string& processors_error) {
  run->thread_num = args.thread_num;
  run->each_block_width = args.each_block_width;
  if (read.failed()) return read;
  std::string message;
  if (!choose_grid(std::getenv("VANTOR_GRID"), run->rank_num, &run->grid,
                   &message))
    return failure{exit_bad_arguments, message};
  if (!bound_message.empty()) return failure{exit_bad_arguments, bound_message};
  if (!processors_error.empty())
    return failure{exit_no_resources, processors_error};
  pool_shortfall why;
  if (!blas_pool_fits(blas_threads_used(run->thread_num), &why))
    return worker_start_failure(why.started, run->thread_num, why.error,
                                why.what.c_str());
  return failure{};
}

// The layout step: the BLACS grid, the descriptors and the local arrays.
failure lay_out(scalapack_run* run, const header_view sizes[3]) {
  run->context = Csys2blacs_handle(MPI_COMM_WORLD);
  Cblacs_gridinit(&run->context, "C", run->grid.cols, run->grid.rows);
  int rows = 0;
  int cols = 0;
  Cblacs_gridinfo(run->context, &rows, &cols, &run->my_row, &run->my_col);
  if (rows != run->grid.cols || cols != run->grid.rows ||
      run->my_row != process_row_of(*run, run->rank) ||
      run->my_col != process_col_of(*run, run->rank))
    return make_failure(exit_no_resources,
                        "BLACS made a %d x %d grid with this rank at (%d, %d) "
                        "where %d x %d at (%d, %d) was asked for",
                        rows, cols, run->my_row, run->my_col, run->grid.cols,
                        run->grid.rows, process_row_of(*run, run->rank),
                        process_col_of(*run, run->rank));
  // Every rank checks every rank's parts, so that all refuse alike.
  const char* what[4] = {"A", "B", "the reference", "C"};
  for (int q = 0; q < run->rank_num; ++q)
    for (int k = 0; k < 4; ++k) {
      const header_view s = sizes[k < 3 ? k : 2];
      library_matrix x;
      shape_for(*run, q, s.width, s.height, &x);
      if (local_elements(x) <= INT32_MAX) continue;
      return make_failure(
          exit_no_resources,
          "rank %d's part of %s is %d x %d elements, more than the 32-bit "
          "indices of ScaLAPACK's local arrays address; run on more ranks",
          q, what[k], x.local_cols, x.local_rows);
    }
  library_matrix* all[4] = {&run->m[0], &run->m[1], &run->m[2], &run->c};
  for (int k = 0; k < 4; ++k) {
    const header_view s = sizes[k < 3 ? k : 2];
    library_matrix* x = all[k];
    shape_for(*run, run->rank, s.width, s.height, x);
    const int nb = run->each_block_width;
    const int zero = 0;
    const int lld = x->local_rows > 1 ? x->local_rows : 1;
    int info = 0;
    descinit_(x->desc, &x->rows, &x->cols, &nb, &nb, &zero, &zero,
              &run->context, &lld, &info);
    if (info != 0)
      return make_failure(exit_bad_arguments,
                          "ScaLAPACK refused the descriptor of %s (%d x %d in "
                          "blocks of %d): argument %d",
                          what[k], x->cols, x->rows, nb, -info);
    x->local = zeroed_floats(local_elements(*x));
    if (x->local == nullptr)
      return make_failure(exit_no_resources,
                          "cannot allocate this rank's part of %s (%lld "
                          "bytes)",
                          what[k],
                          static_cast<long long>(local_elements(*x) * 4));
  }
  return failure{};
}

// The view of file `x` that shows rank q's part, laid out as its local array
// (a part without elements: the plain view, of which nothing is read).
int set_part_view(MPI_File file, const scalapack_run& run, int q,
                  const library_matrix& x) {
  if (int64_t{x.local_rows} * x.local_cols == 0)
    return MPI_File_set_view(file, 8, MPI_FLOAT, MPI_FLOAT, "native",
                             MPI_INFO_NULL);
  const int sizes[2] = {x.rows, x.cols};
  const int distributions[2] = {MPI_DISTRIBUTE_CYCLIC, MPI_DISTRIBUTE_CYCLIC};
  const int blocks[2] = {run.each_block_width, run.each_block_width};
  const int processes[2] = {run.grid.cols, run.grid.rows};
  // The distributed array numbers its processes in row order of `processes`.
  const int place =
      process_row_of(run, q) * run.grid.rows + process_col_of(run, q);
  MPI_Datatype part;
  int rc = MPI_Type_create_darray(run.rank_num, place, 2, sizes, distributions,
                                  blocks, processes, MPI_ORDER_FORTRAN,
                                  MPI_FLOAT, &part);
  if (rc != MPI_SUCCESS) return rc;
  rc = MPI_Type_commit(&part);
  if (rc == MPI_SUCCESS)
    rc = MPI_File_set_view(file, 8, MPI_FLOAT, part, "native", MPI_INFO_NULL);
  MPI_Type_free(&part);
  return rc;
}

// Reads rank q's part of `file` (shaped `x`) in `calls` collective calls:
// into `target` (its local array), or, when target is null, through
// `staging` (most_read_elements) for the checksum only; *checksum continues
// over the bytes in the order of the local array. The rank makes all its
// calls whatever fails, so that the collective calls pair up.
bool read_calls(MPI_File file, const scalapack_run& run, int q,
                const library_matrix& x, int64_t calls, float* target,
                float* staging, uint64_t* checksum, std::string* reason) {
  bool ok = true;
  int rc = set_part_view(file, run, q, x);
  if (rc != MPI_SUCCESS) {
    *reason = "cannot set the file view: " + mpi_error_text(rc);
    ok = false;
  }
  const int64_t count = local_elements(x);
  for (int64_t p = 0; p < calls; ++p) {
    const int64_t at = p * most_read_elements;
    int64_t n =
        count - at < most_read_elements ? count - at : most_read_elements;
    if (n < 0 || !ok) n = 0;
    float* into = target != nullptr ? target + (n > 0 ? at : 0) : staging;
    MPI_Status status;
    rc = MPI_File_read_at_all(file, n > 0 ? at : 0, into, static_cast<int>(n),
                              MPI_FLOAT, &status);
    if (n == 0) continue;
    int got = 0;
    if (rc == MPI_SUCCESS) MPI_Get_count(&status, MPI_FLOAT, &got);
    if (rc != MPI_SUCCESS || got != n) {
      *reason = format_text("cannot read rank %d's part: %s", q,
                            rc != MPI_SUCCESS ? mpi_error_text(rc).c_str()
                                              : "the file ended or failed");
      ok = false;
      continue;
    }
    *checksum =
        checksum_bytes(*checksum, into, static_cast<size_t>(n) * sizeof(float));
  }
  return ok;
}

// Reads this rank's part of matrix k, then its partner's for the checksum.
failure read_part(scalapack_run* run, int k, int partner, int64_t calls,
                  float* staging, input_reading* mine) {
  const char* name = run->names[k].c_str();
  MPI_File file = MPI_FILE_NULL;
  const int rc = open_input(MPI_COMM_WORLD, name, &file);
  if (rc != MPI_SUCCESS)
    return {exit_bad_input, format_text("%s: cannot open: %s", name,
                                        mpi_error_text(rc).c_str())};
  std::string reason;
  mine->own[k] = mine->partners[k] = checksum_start;
  bool ok = read_calls(file, *run, run->rank, run->m[k], calls, run->m[k].local,
                       staging, &mine->own[k], &reason);
  if (partner != run->rank) {
    library_matrix theirs;
    shape_for(*run, partner, run->m[k].rows, run->m[k].cols, &theirs);
    ok &= read_calls(file, *run, partner, theirs, calls, nullptr, staging,
                     &mine->partners[k], &reason);
  }
  MPI_File_close(&file);
  if (!ok) return {exit_bad_input, std::string(name) + ": " + reason};
  return failure{};
}

// The reason rank 0 gives for a difference in input k (context: the run).
std::string part_difference(const void* context, int k, int partner, int reader,
                            uint64_t own, uint64_t theirs) {
  const scalapack_run* run = static_cast<const scalapack_run*>(context);
  return format_text(
      "%s: rank %d and rank %d read different bytes in rank %d's part "
      "(checksums %016llx and %016llx): the copies of the inputs differ",
      run->names[k].c_str(), partner, reader, partner,
      static_cast<unsigned long long>(own),
      static_cast<unsigned long long>(theirs));
}

// The reads, each file agreed in turn, then the copies compared.
int read_parts(scalapack_run* run) {
  failure result;
  const int partner = choose_input_partner(run->rank, run->rank_num, &result);
  int status = agree(result);
  if (status != exit_ok) return status;
  static float* staging = nullptr;  // reachable until the process ends
  if (partner != run->rank && staging == nullptr)
    staging = static_cast<float*>(
        allocate_storage(most_read_elements * sizeof(float), 64));
  if (partner != run->rank && staging == nullptr)
    result = make_failure(exit_no_resources,
                          "cannot allocate a read buffer of %lld bytes",
                          static_cast<long long>(most_read_elements * 4));
  status = agree(result);
  if (status != exit_ok) return status;
  input_reading mine{};
  mine.partner = partner;
  for (int k = 0; k < 3; ++k) {
    int64_t calls = 0;
    for (int q = 0; q < run->rank_num; ++q) {
      library_matrix x;
      shape_for(*run, q, run->m[k].rows, run->m[k].cols, &x);
      const int64_t n =
          (local_elements(x) + most_read_elements - 1) / most_read_elements;
      if (n > calls) calls = n;
    }
    status = agree(read_part(run, k, partner, calls, staging, &mine));
    if (status != exit_ok) return status;
  }
  return agree(compare_input_readings(run->rank, run->rank_num, mine,
                                      &part_difference, run));
}

// C^T = B^T x A^T over the depth blocks [0, depth).
void product(scalapack_run* run, int depth) {
  const library_matrix& a = run->m[0];  // A^T: inner x rows
  const library_matrix& b = run->m[1];  // B^T: cols x inner
  const float one = 1.0f;
  const float zero = 0.0f;
  const int first = 1;
  psgemm_("N", "N", &run->c.rows, &run->c.cols, &depth, &one, b.local, &first,
          &first, b.desc, a.local, &first, &first, a.desc, &zero, run->c.local,
          &first, &first, run->c.desc);
}

void read_counter(void* into) { *static_cast<int64_t*>(into) = counter_now(); }

// The place in the whole matrix of local index `l` of a block-cyclic
// dimension: blocks of nb dealt to `procs` processes, this one at `at`.
int32_t global_index(int l, int nb, int at, int procs) {
  return static_cast<int32_t>((int64_t{l} / nb * procs + at) * nb + l % nb);
}

// This rank's part of the digest of C (driver/digest.h): its elements at
// their places in C (C^T's row is C's column).
uint64_t digest_part(const scalapack_run& run) {
  const library_matrix& c = run.c;
  const int nb = run.each_block_width;
  uint64_t sum = 0;
  for (int j = 0; j < c.local_cols; ++j) {
    const int32_t row = global_index(j, nb, run.my_col, run.grid.rows);
    for (int i = 0; i < c.local_rows; ++i) {
      const int32_t col = global_index(i, nb, run.my_row, run.grid.cols);
      uint32_t bits;
      std::memcpy(&bits, &c.local[int64_t{j} * c.local_rows + i], 4);
      sum += element_digest(row, col, bits);
    }
  }
  return sum;
}

// Sum |C - R| over this rank's parts, then the ranks' sums in rank order on
// rank 0.
failure check_sum(const scalapack_run& run, double* total) {
  const library_matrix& r = run.m[2];
  const int64_t n = local_elements(r);
  double mine = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const float difference = run.c.local[i] - r.local[i];
    mine += static_cast<double>(std::fabs(difference));
  }
  std::vector<double> sums(static_cast<size_t>(run.rank_num));
  const int rc =
      gather_to_rank0(&mine, sizeof mine, sums.data(), "the ranks' sums");
  if (rc != MPI_SUCCESS)
    return {exit_no_resources,
            "cannot gather the ranks' sums: " + mpi_error_text(rc)};
  *total = 0.0;
  for (double s : sums) *total += s;
  return failure{};
}

// The progress bound of every agreement; an unreadable setting is refused
// with the other settings.
double progress_bound(std::string* message) {
  double seconds = 30.0;
  if (!read_progress_bound(std::getenv("VANTOR_MPI_TIMEOUT"), &seconds,
                           message))
    seconds = 30.0;
  return seconds;
}

// Everything after MPI started; the agreed status.
int run_scalapack(int argc, char** argv, const std::string& processors_error,
                  bool* grid_made, scalapack_run* run) {
  run_arguments args;
  const failure read = read_arguments(argc, argv, &args);
  run->program = args.program;
  MPI_Comm_rank(MPI_COMM_WORLD, &run->rank);
  MPI_Comm_size(MPI_COMM_WORLD, &run->rank_num);
  std::string bound_message;
  start_agreement(run->program, progress_bound(&bound_message));
  int status = agree_on_arguments(argc, argv, std::getenv("VANTOR_GRID"),
                                  std::getenv("VANTOR_DIGEST"));
  if (status != exit_ok) return status;
  if (args.usage) {
    failure result;
    if (run->rank == 0) {
      result = write_usage();
      if (!result.failed() && launcher_output_failed())
        result = failure{exit_output_failed,
                         "cannot write the usage text to standard output"};
    }
    return agree(result);
  }
  status =
      agree(check_settings(run, args, read, bound_message, processors_error));
  if (status != exit_ok) return status;

  // The headers, agreed as vantor_mpi agrees them.
  static distributed_run headers;  // reachable until the process ends
  headers.rank = run->rank;
  headers.rank_num = run->rank_num;
  headers.each_block_width = run->each_block_width;
  status = agree_on_headers(&headers, args.n);
  if (status != exit_ok) return status;
  const header_view sizes[3] = {headers.a_size, headers.b_size, headers.r_size};
  for (int k = 0; k < 3; ++k) run->names[k] = headers.names[k];

  *grid_made = true;
  status = agree(lay_out(run, sizes));
  if (status == exit_ok) status = read_parts(run);
  if (status != exit_ok) return status;

  if (run->thread_num > 0) {
    openblas_set_num_threads(run->thread_num);
    const int inner = run->m[0].rows;
    product(run, inner < run->each_block_width ? inner : run->each_block_width);
  }
  int64_t start = 0;
  int64_t end = 0;
  const int64_t frequency = counter_frequency();
  status = agree(failure{}, &read_counter, &start);
  if (status != exit_ok) return status;
  if (run->thread_num > 0) product(run, run->m[0].rows);
  status = agree(failure{}, &read_counter, &end);
  if (status != exit_ok) return status;

  double sum = 0.0;
  failure result = check_sum(*run, &sum);
  // With VANTOR_DIGEST=1 (the same on every rank) the digest of the
  // library's C: each rank's part, added up on rank 0.
  const bool digest = digest_asked();
  uint64_t total = 0;
  if (!result.failed() && digest) {
    result = sum_digest_parts(digest_part(*run), run->rank_num, &total);
  }
  if (!result.failed() && run->rank == 0) {
    result = write_run_report(sum, elapsed_milliseconds(start, end, frequency),
                              digest ? &total : nullptr);
    if (!result.failed() && launcher_output_failed())
      result = failure{exit_output_failed,
                       "cannot write the report to standard output"};
  }
  return agree(result);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program =
      argc > 0 && argv[0] != nullptr ? base_name(argv[0]) : "vantor_scalapack";
  // The processors back before any library starts a thread of its own; a
  // failure is reported with the settings, once every rank can agree.
  std::string processors_error;
  restore_processors(&processors_error);
  ignore_broken_pipes();
  prefer_node_local_files();
  int provided = 0;
  if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) !=
      MPI_SUCCESS)
    return write_failure(program,
                         failure{exit_no_resources, "cannot start MPI"});
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  static scalapack_run run;  // reachable until the process ends
  bool grid_made = false;
  const int status =
      run_scalapack(argc, argv, processors_error, &grid_made, &run);
  if (grid_made) {
    Cblacs_gridexit(run.context);
    Cblacs_exit(1);  // BLACS done; MPI goes on to its own end
  }
  MPI_Finalize();
  return status;
}
