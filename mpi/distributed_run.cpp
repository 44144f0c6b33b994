// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/distributed_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <vector>

#include "platform/counter.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace {

std::string mpi_error_text(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) return "MPI error";
  return std::string(text, static_cast<size_t>(length));
}

// What one rank found in the header of an input file.
struct header_view {
  int32_t width;
  int32_t height;
};

// Opens `path` as the loader does (a regular file, never blocking on a FIFO),
// and checks its header against its size. The file is closed again.
bool read_header(const char* path, header_view* header, std::string* message) {
  *header = header_view{0, 0};
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *message = format_text("%s: cannot open: %s", path, std::strerror(errno));
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *message = format_text("%s: cannot stat: %s", path, std::strerror(errno));
    close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *message = format_text(
        "%s: cannot open: %s", path,
        S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
    close(fd);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  bool ok = true;
  if (size != 0) {
    int32_t words[2] = {0, 0};
    if (size < 8) {
      *message = format_text(
          "%s: the file holds %llu bytes, less than its 8-byte header", path,
          static_cast<unsigned long long>(size));
      ok = false;
    } else if (pread(fd, words, 8, 0) != 8) {
      *message = format_text("%s: cannot read the header", path);
      ok = false;
    } else if (words[0] < 0 || words[1] < 0) {
      *message = format_text(
          "%s: the header gives a negative size: width %d, height %d", path,
          words[0], words[1]);
      ok = false;
    } else {
      const uint64_t needed =
          8 + 4 * (uint64_t(uint32_t(words[0])) * uint32_t(words[1]));
      if (needed > size) {
        *message = format_text(
            "%s: the header gives %d x %d elements (%llu bytes with the "
            "header) but the file holds %llu bytes",
            path, words[0], words[1], static_cast<unsigned long long>(needed),
            static_cast<unsigned long long>(size));
        ok = false;
      } else {
        *header = header_view{words[0], words[1]};
      }
    }
  }
  close(fd);
  return ok;
}

// The store's limit: block counts and every block's elements fit in int32.
bool fits_int32_indexing(const char* path, header_view m, int32_t E,
                         std::string* message) {
  const int64_t blocks =
      int64_t{block_count(m.width, E)} * block_count(m.height, E);
  const int64_t block_width = m.width < E ? m.width : E;
  const int64_t block_height = m.height < E ? m.height : E;
  if (blocks > INT32_MAX || block_width * block_height > INT32_MAX) {
    *message = format_text(
        "%s: a %d x %d matrix cut into blocks of %d needs %lld blocks of up "
        "to %lld elements: more than 32-bit indices can address",
        path, m.width, m.height, E, static_cast<long long>(blocks),
        static_cast<long long>(block_width * block_height));
    return false;
  }
  return true;
}

// Copies `n` file elements starting `at` elements after the target's first
// element into the target's blocks, one run per block row segment.
void scatter_elements(const float* source, int64_t n, int64_t at,
                      int32_t file_width, block_matrix* target) {
  if (n == 0 || target->block_col_num == 0) return;
  // With one block column (row) every column (row) lies in block 0, so block
  // 0's extent serves as the edge either way.
  const int32_t col_edge = target->blocks[0].width;
  const int32_t row_edge = target->blocks[0].height;
  while (n > 0) {
    const int32_t row = static_cast<int32_t>(at / file_width);
    const int32_t col = static_cast<int32_t>(at % file_width);
    const int32_t block_row = row / row_edge;
    const int32_t block_col = col / col_edge;
    matrix_block* block =
        &target->blocks[block_row * target->block_col_num + block_col];
    const int32_t in_col = col - block_col * col_edge;
    const int32_t in_row = row - block_row * row_edge;
    int64_t run = block->width - in_col;
    if (run > n) run = n;
    std::memcpy(
        block->data + static_cast<size_t>(in_row) * block->width + in_col,
        source, static_cast<size_t>(run) * sizeof(float));
    source += run;
    at += run;
    n -= run;
  }
}

MPI_Offset element_offset(int64_t element) { return 8 + 4 * element; }

bool check_read(int rc, const MPI_Status* read_status, int64_t wanted,
                int64_t element, std::string* message) {
  if (rc != MPI_SUCCESS) {
    *message = format_text("cannot read elements from %lld on: %s",
                           static_cast<long long>(element),
                           mpi_error_text(rc).c_str());
    return false;
  }
  int got = 0;
  MPI_Get_count(read_status, MPI_FLOAT, &got);
  if (got != wanted) {
    *message = format_text(
        "the file ended or failed while reading elements %lld to %lld",
        static_cast<long long>(element),
        static_cast<long long>(element + wanted - 1));
    return false;
  }
  return true;
}

size_t round_up_64(size_t bytes) { return (bytes + 63) / 64 * 64; }

// Bytes of a panel that a broadcast must move: up to the end of the last
// block's rows.
size_t panel_used_bytes(const b_panel* panel) {
  const block_matrix* v = &panel->view;
  if (v->block_col_num == 0 || v->block_row_num == 0) return 0;
  const matrix_block* last =
      &v->blocks[v->block_row_num * v->block_col_num - 1];
  const size_t last_offset = static_cast<size_t>(
      reinterpret_cast<unsigned char*>(last->data) - panel->storage);
  return last_offset +
         sizeof(float) * static_cast<size_t>(last->width) * last->height;
}

// Points `panel` at panel p of the run.
void select_panel(const distributed_run* run, int32_t p, b_panel* panel) {
  const int32_t block_rows = block_count(run->b_height, run->each_block_width);
  const int32_t first = p * run->panel_depth;
  const int32_t left = block_rows - first;
  set_panel_rows(panel, run->b_height, run->each_block_width, first,
                 left < run->panel_depth ? left : run->panel_depth);
}

// Rank 0 reads panel p into `panel`.
bool read_panel(distributed_run* run, int32_t p, b_panel* panel,
                std::string* message) {
  select_panel(run, p, panel);
  const int64_t first_row =
      int64_t{panel->first_block_row} * run->each_block_width;
  int64_t rows = 0;
  for (int32_t k = 0; k < panel->view.block_row_num; ++k)
    rows += panel->view.blocks[k * panel->view.block_col_num].height;
  if (panel->view.block_col_num == 0) rows = 0;
  return read_rows_independent(
      run->b_file, run->b_width, first_row * run->b_width, rows * run->b_width,
      &panel->view, run->staging, run->staging_elements, message);
}

}  // namespace

rank_rows rank_share(int32_t height, int32_t each_block_width, int32_t rank,
                     int32_t rank_num) {
  rank_rows rows;
  rows.blocks =
      part_share(block_count(height, each_block_width), rank, rank_num);
  const int64_t begin = int64_t{rows.blocks.begin} * each_block_width;
  const int64_t end = int64_t{rows.blocks.end} * each_block_width;
  rows.row_begin = static_cast<int32_t>(begin < height ? begin : height);
  rows.row_end = static_cast<int32_t>(end < height ? end : height);
  return rows;
}

int agree_on_status(MPI_Comm comm, const char* program, int status,
                    const std::string& message) {
  int rank = 0;
  int rank_num = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &rank_num);
  // One line whatever the message holds: control bytes of N and the file
  // names are written as escapes, as the block programs write them.
  const std::string line = printable(message);
  std::vector<int> statuses(static_cast<size_t>(rank_num), exit_ok);
  if (MPI_Allgather(&status, 1, MPI_INT, statuses.data(), 1, MPI_INT, comm) !=
      MPI_SUCCESS) {
    // Without the exchange no rank can know the others' outcome; each says
    // what it knows and stops.
    std::fprintf(stderr, "%s: rank %d: cannot agree with the other ranks%s%s\n",
                 program, rank, status != exit_ok ? ": " : "",
                 status != exit_ok ? line.c_str() : "");
    return status != exit_ok ? status : exit_no_resources;
  }
  for (int r = 0; r < rank_num; ++r) {
    if (statuses[r] == exit_ok) continue;
    if (r == rank) {
      std::fprintf(stderr, "%s: rank %d: %s\n", program, rank, line.c_str());
      std::fflush(stderr);
    }
    return statuses[r];
  }
  return exit_ok;
}

double chained_abs_diff(MPI_Comm comm, const block_matrix* computed,
                        const block_matrix* reference) {
  int rank = 0;
  int rank_num = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &rank_num);
  const int tag = 11;
  double sum = 0.0;
  if (rank > 0)
    MPI_Recv(&sum, 1, MPI_DOUBLE, rank - 1, tag, comm, MPI_STATUS_IGNORE);
  sum = continue_abs_diff(sum, computed, reference);
  if (rank_num > 1) {
    MPI_Send(&sum, 1, MPI_DOUBLE, (rank + 1) % rank_num, tag, comm);
    if (rank == 0)
      MPI_Recv(&sum, 1, MPI_DOUBLE, rank_num - 1, tag, comm, MPI_STATUS_IGNORE);
  }
  return sum;
}

bool read_rows_collective(MPI_File file, MPI_Comm comm, int32_t file_width,
                          int64_t first, int64_t count, block_matrix* target,
                          float* staging, int64_t staging_elements,
                          std::string* message) {
  const int64_t pieces = (count + staging_elements - 1) / staging_elements;
  int64_t most = pieces;
  bool ok = true;
  if (MPI_Allreduce(&pieces, &most, 1, MPI_INT64_T, MPI_MAX, comm) !=
      MPI_SUCCESS) {
    *message = "cannot agree on the number of reads";
    ok = false;
    most = pieces;
  }
  for (int64_t p = 0; p < most; ++p) {
    const int64_t at = p * staging_elements;
    int64_t n = 0;
    if (p < pieces)
      n = count - at < staging_elements ? count - at : staging_elements;
    MPI_Status read_status;
    int rc = MPI_File_read_at_all(file, element_offset(n > 0 ? first + at : 0),
                                  staging, static_cast<int>(n), MPI_FLOAT,
                                  &read_status);
    if (!ok) continue;
    if (!check_read(rc, &read_status, n, first + at, message)) {
      ok = false;
      continue;
    }
    scatter_elements(staging, n, at, file_width, target);
  }
  return ok;
}

bool read_rows_independent(MPI_File file, int32_t file_width, int64_t first,
                           int64_t count, block_matrix* target, float* staging,
                           int64_t staging_elements, std::string* message) {
  for (int64_t at = 0; at < count; at += staging_elements) {
    const int64_t n =
        count - at < staging_elements ? count - at : staging_elements;
    MPI_Status read_status;
    int rc = MPI_File_read_at(file, element_offset(first + at), staging,
                              static_cast<int>(n), MPI_FLOAT, &read_status);
    if (!check_read(rc, &read_status, n, first + at, message)) return false;
    scatter_elements(staging, n, at, file_width, target);
  }
  return true;
}

int broadcast_bytes(void* data, size_t bytes, int root, MPI_Comm comm) {
  auto* p = static_cast<unsigned char*>(data);
  const size_t piece = size_t{1} << 30;
  for (size_t at = 0; at < bytes; at += piece) {
    const size_t n = bytes - at < piece ? bytes - at : piece;
    MPI_Request request;
    int rc =
        MPI_Ibcast(p + at, static_cast<int>(n), MPI_BYTE, root, comm, &request);
    if (rc != MPI_SUCCESS) return rc;
    // Tested with sleeps in between: a blocking broadcast would spin on a
    // core that the workers need while it waits for the root. 200 us between
    // tests rather than 20 us: fewer wake-ups beside the workers (a panel
    // takes tens of ms to multiply, so the later completion costs nothing).
    for (int done = 0; !done;) {
      rc = MPI_Test(&request, &done, MPI_STATUS_IGNORE);
      if (rc != MPI_SUCCESS) return rc;
      if (!done) {
        const timespec pause{0, 200000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  return MPI_SUCCESS;
}

int32_t panel_depth(int32_t width, int32_t each_block_width, int32_t block_rows,
                    int64_t panel_bytes) {
  const int64_t row_bytes = int64_t{4} * each_block_width * width;
  int64_t depth = row_bytes > 0 ? panel_bytes / row_bytes : block_rows;
  if (depth > block_rows) depth = block_rows;
  if (depth < 1) depth = 1;
  return static_cast<int32_t>(depth);
}

bool allocate_panel(int32_t width, int32_t each_block_width, int32_t depth,
                    b_panel* panel) {
  const int32_t E = each_block_width;
  const int32_t block_col_num = block_count(width, E);
  const size_t block_num = static_cast<size_t>(block_col_num) * depth;
  *panel = b_panel{};
  panel->view = block_matrix{width, 0, block_col_num, 0, nullptr};
  panel->depth = depth;
  panel->view.blocks = static_cast<matrix_block*>(
      allocate_storage((block_num + 1) * sizeof(matrix_block), 0));
  if (panel->view.blocks == nullptr) return false;
  std::vector<size_t> offsets(block_num);
  size_t bytes = 0;
  for (size_t n = 0; n < block_num; ++n) {
    offsets[n] = bytes;
    const int32_t w =
        block_extent(width, static_cast<int32_t>(n % block_col_num), E);
    panel->view.blocks[n] = matrix_block{w, E, nullptr};
    bytes += round_up_64(sizeof(float) * static_cast<size_t>(w) * E);
  }
  panel->storage =
      static_cast<unsigned char*>(allocate_storage(bytes > 0 ? bytes : 64, 64));
  if (panel->storage == nullptr) return false;
  panel->storage_bytes = bytes;
  for (size_t n = 0; n < block_num; ++n)
    panel->view.blocks[n].data =
        reinterpret_cast<float*>(panel->storage + offsets[n]);
  return true;
}

void set_panel_rows(b_panel* panel, int32_t height, int32_t each_block_width,
                    int32_t first, int32_t count) {
  panel->first_block_row = first;
  panel->view.block_row_num = count;
  int32_t rows = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t h = block_extent(height, first + k, each_block_width);
    rows += h;
    for (int32_t U = 0; U < panel->view.block_col_num; ++U)
      panel->view.blocks[k * panel->view.block_col_num + U].height = h;
  }
  panel->view.height = rows;
}

bool prepare_distributed(int argc, char** argv, const char* (*prepare_kernel)(),
                         size_t (*workspace_bytes)(int32_t),
                         int64_t panel_bytes, distributed_run* run,
                         int* exit_status) {
  *run = distributed_run{};
  run->b_file = MPI_FILE_NULL;
  run->program =
      argc > 0 && argv[0] != nullptr ? base_name(argv[0]) : "vantor_mpi";
  MPI_Comm_rank(MPI_COMM_WORLD, &run->rank);
  MPI_Comm_size(MPI_COMM_WORLD, &run->rank_num);
  const MPI_Comm world = MPI_COMM_WORLD;
  const char* program = run->program;
  auto agreed = [&](int status, const std::string& message) {
    *exit_status = agree_on_status(world, program, status, message);
    return *exit_status == exit_ok;
  };

  if (argc != 4) {
    if (run->rank == 0) {
      std::cout.write(usage_text, usage_text_size);
      std::cout.flush();
    }
    *exit_status = exit_ok;
    return false;
  }
  run->thread_num = read_count(argv[2]);
  run->each_block_width = read_count(argv[3]);
  const int32_t E = run->each_block_width;
  {
    int status = exit_ok;
    std::string message;
    if (run->thread_num < 0) {
      status = exit_bad_arguments;
      message = format_text("thread_num is %d; it must be 0 or more",
                            run->thread_num);
    } else if (E < 1) {
      status = exit_bad_arguments;
      message = format_text("each_block_width is %d; it must be 1 or more", E);
    } else if (const char* reason = prepare_kernel()) {
      status = exit_bad_arguments;
      message = reason;
    }
    if (!agreed(status, message)) return false;
  }

  // Task records, handles and workspace table.
  {
    const size_t n = static_cast<size_t>(run->thread_num);
    run->tasks =
        static_cast<panel_task*>(allocate_storage(n * sizeof(panel_task), 0));
    run->handles = static_cast<thread_handle*>(
        allocate_storage(n * sizeof(thread_handle), 0));
    run->workspaces =
        static_cast<void**>(allocate_storage(n * sizeof(void*), 0));
    int status = exit_ok;
    std::string message;
    if (run->tasks == nullptr || run->handles == nullptr ||
        run->workspaces == nullptr) {
      status = exit_no_resources;
      message = format_text(
          "cannot allocate the task and handle arrays for %d workers (%zu "
          "bytes)",
          run->thread_num,
          n * (sizeof(panel_task) + sizeof(thread_handle) + sizeof(void*)));
    }
    if (!agreed(status, message)) return false;
  }

  // Headers: each rank reads its own, then all compare with rank 0's.
  const std::string names[3] = {std::string("a") + argv[1] + ".matrix",
                                std::string("b") + argv[1] + ".matrix",
                                std::string("c") + argv[1] + ".matrix"};
  header_view headers[3];
  {
    int status = exit_ok;
    std::string message;
    for (int m = 0; m < 3 && status == exit_ok; ++m)
      if (!read_header(names[m].c_str(), &headers[m], &message))
        status = exit_bad_input;
    if (!agreed(status, message)) return false;
  }
  {
    int32_t mine[6] = {headers[0].width,  headers[0].height, headers[1].width,
                       headers[1].height, headers[2].width,  headers[2].height};
    int32_t first[6];
    std::memcpy(first, mine, sizeof mine);
    int status = exit_ok;
    std::string message;
    if (MPI_Bcast(first, 6, MPI_INT32_T, 0, world) != MPI_SUCCESS) {
      status = exit_no_resources;
      message = "cannot receive rank 0's headers";
    }
    for (int m = 0; m < 3 && status == exit_ok; ++m) {
      if (first[2 * m] != mine[2 * m] || first[2 * m + 1] != mine[2 * m + 1]) {
        status = exit_bad_input;
        message = format_text(
            "%s holds a %d x %d matrix (rows x columns) here but a %d x %d "
            "one on rank 0",
            names[m].c_str(), mine[2 * m + 1], mine[2 * m], first[2 * m + 1],
            first[2 * m]);
      }
    }
    if (!agreed(status, message)) return false;
  }
  {
    int status = exit_ok;
    std::string message;
    for (int m = 0; m < 3 && status == exit_ok; ++m)
      if (!fits_int32_indexing(names[m].c_str(), headers[m], E, &message))
        status = exit_bad_input;
    const header_view a = headers[0], b = headers[1], r = headers[2];
    if (status == exit_ok &&
        (a.width != b.height || r.height != a.height || r.width != b.width)) {
      status = exit_shape_mismatch;
      message = format_text(
          "the matrices do not fit together (rows x columns): A %s is %d x "
          "%d, B %s is %d x %d, reference %s is %d x %d",
          names[0].c_str(), a.height, a.width, names[1].c_str(), b.height,
          b.width, names[2].c_str(), r.height, r.width);
    }
    if (!agreed(status, message)) return false;
  }
  run->a_width = headers[0].width;
  run->a_height = headers[0].height;
  run->b_width = headers[1].width;
  run->b_height = headers[1].height;
  run->b_name = names[1];
  run->rows = rank_share(run->a_height, E, run->rank, run->rank_num);
  const int32_t local_rows = run->rows.row_end - run->rows.row_begin;

  // This rank's rows of A, the reference and C; the staging buffer.
  {
    int status = exit_ok;
    std::string message;
    store_status s = new_zero_block_matrix(run->a_width, local_rows, E, 64,
                                           &run->a, &message);
    if (s == store_status::ok)
      s = new_zero_block_matrix(run->b_width, local_rows, E, 64, &run->r,
                                &message);
    if (s == store_status::ok)
      s = new_zero_block_matrix(run->b_width, local_rows, E, 64, &run->c,
                                &message);
    if (s != store_status::ok) {
      status =
          s == store_status::out_of_memory ? exit_no_resources : exit_bad_input;
      message = format_text("rows %d to %d: %s", run->rows.row_begin,
                            run->rows.row_end, message.c_str());
    }
    const int32_t wide =
        run->a_width > run->b_width ? run->a_width : run->b_width;
    int64_t staging = int64_t{E} * wide;
    if (staging > (int64_t{1} << 22)) staging = int64_t{1} << 22;
    if (staging < 1) staging = 1;
    run->staging_elements = staging;
    run->staging = static_cast<float*>(
        allocate_storage(static_cast<size_t>(staging) * sizeof(float), 64));
    if (status == exit_ok && run->staging == nullptr) {
      status = exit_no_resources;
      message = format_text("cannot allocate a read buffer of %lld bytes",
                            static_cast<long long>(staging * 4));
    }
    if (!agreed(status, message)) return false;
  }

  // A's and the reference's rows, collectively.
  const block_matrix* targets[2] = {run->a, run->r};
  const int32_t widths[2] = {run->a_width, run->b_width};
  const int file_index[2] = {0, 2};
  for (int m = 0; m < 2; ++m) {
    const char* name = names[file_index[m]].c_str();
    MPI_File file = MPI_FILE_NULL;
    int status = exit_ok;
    std::string message;
    int rc = MPI_File_open(world, name, MPI_MODE_RDONLY, MPI_INFO_NULL, &file);
    if (rc != MPI_SUCCESS) {
      status = exit_bad_input;
      message =
          format_text("%s: cannot open: %s", name, mpi_error_text(rc).c_str());
    }
    if (!agreed(status, message)) {
      if (file != MPI_FILE_NULL) MPI_File_close(&file);
      return false;
    }
    std::string reason;
    if (!read_rows_collective(file, world, widths[m],
                              int64_t{run->rows.row_begin} * widths[m],
                              int64_t{local_rows} * widths[m],
                              const_cast<block_matrix*>(targets[m]),
                              run->staging, run->staging_elements, &reason)) {
      status = exit_bad_input;
      message = std::string(name) + ": " + reason;
    }
    MPI_File_close(&file);
    if (!agreed(status, message)) return false;
  }

  // Two panels of B; rank 0 opens bN.matrix and reads panel 0.
  {
    int status = exit_ok;
    std::string message;
    run->panel_depth = panel_depth(run->b_width, E,
                                   block_count(run->b_height, E), panel_bytes);
    if (!allocate_panel(run->b_width, E, run->panel_depth, &run->panels[0]) ||
        !allocate_panel(run->b_width, E, run->panel_depth, &run->panels[1])) {
      status = exit_no_resources;
      message = format_text("cannot allocate two panels of B (%lld x %d each)",
                            static_cast<long long>(run->panel_depth) * E,
                            run->b_width);
    }
    if (status == exit_ok && run->rank == 0) {
      const char* name = names[1].c_str();
      int rc = MPI_File_open(MPI_COMM_SELF, name, MPI_MODE_RDONLY,
                             MPI_INFO_NULL, &run->b_file);
      if (rc != MPI_SUCCESS) {
        status = exit_bad_input;
        message = format_text("%s: cannot open: %s", name,
                              mpi_error_text(rc).c_str());
      } else if (block_count(run->b_height, E) > 0) {
        std::string reason;
        if (!read_panel(run, 0, &run->panels[0], &reason)) {
          status = exit_bad_input;
          message = std::string(name) + ": " + reason;
        }
      }
    }
    if (!agreed(status, message)) return false;
  }

  // Workers' records and scratch.
  {
    int status = exit_ok;
    std::string message;
    const size_t scratch = workspace_bytes(E);
    for (int32_t i = 0; i < run->thread_num; ++i) {
      run->workspaces[i] = nullptr;
      if (scratch > 0 && status == exit_ok) {
        run->workspaces[i] = allocate_storage(scratch, 64);
        if (run->workspaces[i] == nullptr) {
          status = exit_no_resources;
          message = format_text(
              "cannot allocate %zu bytes of scratch for worker %d", scratch, i);
        }
      }
      run->tasks[i] =
          panel_task{run->a, nullptr, run->c,
                     part_share(run->a->block_row_num, i, run->thread_num),
                     run->workspaces[i]};
    }
    if (!agreed(status, message)) return false;
  }
  return true;
}

int run_panels_timed(distributed_run* run, thread_entry worker,
                     double* elapsed_ms) {
  const MPI_Comm world = MPI_COMM_WORLD;
  const int32_t block_rows = block_count(run->b_height, run->each_block_width);
  const int32_t panel_num = static_cast<int32_t>(
      (int64_t{block_rows} + run->panel_depth - 1) / run->panel_depth);
  // Ranks without rows (beyond the first) hold nothing and only meet the
  // others at the barriers and the agreement.
  const bool holds_rows = run->rows.blocks.begin < run->rows.blocks.end;
  const bool takes_panels = holds_rows || run->rank == 0;
  int status = exit_ok;
  std::string message;
  MPI_Comm panel_comm = MPI_COMM_NULL;
  if (MPI_Comm_split(world, takes_panels ? 0 : MPI_UNDEFINED, run->rank,
                     &panel_comm) != MPI_SUCCESS) {
    status = exit_no_resources;
    message = "cannot form the communicator of the ranks that hold rows";
  }
  status = agree_on_status(world, run->program, status, message);
  if (status != exit_ok) return status;
  if (panel_comm != MPI_COMM_NULL)
    MPI_Comm_set_errhandler(panel_comm, MPI_ERRORS_RETURN);

  bool workers_failed = false;
  const int64_t frequency = counter_frequency();
  MPI_Barrier(world);
  const int64_t start = counter_now();
  if (panel_comm != MPI_COMM_NULL && panel_num > 0) {
    select_panel(run, 0, &run->panels[0]);
    int rc = broadcast_bytes(run->panels[0].storage,
                             panel_used_bytes(&run->panels[0]), 0, panel_comm);
    if (rc != MPI_SUCCESS && status == exit_ok) {
      status = exit_no_resources;
      message = "cannot receive panel 0 of B: " + mpi_error_text(rc);
    }
    for (int32_t p = 0; p < panel_num; ++p) {
      b_panel* current = &run->panels[p % 2];
      int32_t started = 0;
      if (!workers_failed) {
        for (; started < run->thread_num; ++started) {
          panel_task* task = &run->tasks[started];
          task->panel = current;
          int failure = start_thread(&run->handles[started], worker, task);
          if (failure != 0) {
            workers_failed = true;
            if (status == exit_ok) {
              status = exit_no_resources;
              message = format_text(
                  "cannot start worker %d of %d: %s (%s); the %d started "
                  "workers were joined",
                  started + 1, run->thread_num, std::strerror(failure),
                  thread_limits_text(), started);
            }
            break;
          }
        }
      }
      if (p + 1 < panel_num) {
        b_panel* next = &run->panels[(p + 1) % 2];
        select_panel(run, p + 1, next);
        if (run->rank == 0) {
          std::string reason;
          if (!read_panel(run, p + 1, next, &reason) && status == exit_ok) {
            status = exit_bad_input;
            message = run->b_name + ": " + reason;
          }
        }
        rc = broadcast_bytes(next->storage, panel_used_bytes(next), 0,
                             panel_comm);
        if (rc != MPI_SUCCESS && status == exit_ok) {
          status = exit_no_resources;
          message = format_text("cannot receive panel %d of B: %s", p + 1,
                                mpi_error_text(rc).c_str());
        }
      }
      join_threads(run->handles, started);
    }
  }
  MPI_Barrier(world);
  const int64_t end = counter_now();
  *elapsed_ms = elapsed_milliseconds(start, end, frequency);
  if (panel_comm != MPI_COMM_NULL) MPI_Comm_free(&panel_comm);
  return agree_on_status(world, run->program, status, message);
}

int finish_distributed(distributed_run* run, double elapsed_ms) {
  const double sum = chained_abs_diff(MPI_COMM_WORLD, run->c, run->r);
  int status = exit_ok;
  std::string message;
  if (run->rank == 0) {
    write_report(std::cout, sum, elapsed_ms);
    std::cout.flush();
    if (!std::cout) {
      status = exit_output_failed;
      message = "cannot write the report to standard output";
    }
  }
  return agree_on_status(MPI_COMM_WORLD, run->program, status, message);
}
