// SPDX-License-Identifier: BSD-3-Clause
// The blocked matrix: one matrix cut into square blocks of edge E, each block
// an allocation of its own, stored row-major with its own width as row stride.
//
// Blocks are E x E except in the last block column and the last block row,
// which hold what remains of the matrix: block column j is
// min(E, width - j*E) wide and block row i is min(E, height - i*E) high.
// Matrix element (r, c) lives in block (r / E) * block_col_num + c / E, at
// position (r % E) * (that block's width) + c % E of its data. No extent is
// rounded up and rows follow one another without gaps.
//
// Every matrix that passes through this store satisfies, for its int32 index
// arithmetic: block_row_num * block_col_num, and every block's width * height,
// fit in int32_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct matrix_block {
  int32_t width;   // columns of this block
  int32_t height;  // rows of this block
  float* data;     // width * height elements, row-major, stride `width`
};

struct block_matrix {
  int32_t width;          // columns
  int32_t height;         // rows
  int32_t block_col_num;  // (E + width - 1) / E
  int32_t block_row_num;  // (E + height - 1) / E
  matrix_block* blocks;   // block-row-major, block_row_num * block_col_num
};

// How a store operation ended. `bad_input` is a file or byte stream that does
// not hold a matrix; `out_of_memory` an allocation that failed.
enum class store_status { ok, bad_input, out_of_memory };

// Where a matrix's bytes come from: an open file descriptor read through a
// transfer buffer, or bytes in memory. The loader reads through it one element
// run at a time, straight into block storage; both kinds share every line of
// the parser.
struct byte_source {
  int fd;                      // read with read(2) when >= 0
  const unsigned char* bytes;  // memory: the bytes; file: the buffer
  size_t size;                 // total bytes available from the start
  size_t position;             // bytes consumed so far
  unsigned char* buffer;       // file only: transfer buffer of buffer_size
  size_t buffer_size;
  size_t buffered_begin;  // file only: unread bytes are
  size_t buffered_end;    //   buffer[buffered_begin, buffered_end)
};

byte_source memory_source(const void* bytes, size_t size);

// Number of blocks along a dimension: (E + extent - 1) / E, for extent >= 0
// and E >= 1, formed without overflow.
int32_t block_count(int32_t extent, int32_t each_block_width);

// Extent of block `index` along a dimension: min(E, extent - index * E).
int32_t block_extent(int32_t extent, int32_t index, int32_t each_block_width);

// Reads one .matrix stream: a little-endian int32 width and height, then the
// float32 elements row-major. An empty stream is the 0 x 0 matrix; bytes after
// the last element are ignored. The stream's size is checked against the
// header before anything is allocated, so the allocation never exceeds what
// the stream's bytes justify. Every block's data is aligned to
// `block_alignment` bytes (0: a plain allocation). On failure *out is null,
// *message says why, and nothing stays allocated.
store_status parse_block_matrix(byte_source* source, int32_t each_block_width,
                                size_t block_alignment, block_matrix** out,
                                std::string* message);

// A .matrix file opened and its header checked, its elements not yet read:
// what the loader and a reader of row ranges (vantor_mpi) both start from.
struct matrix_file {
  int fd = -1;        // read-only, blocking, positioned after the header
  std::string path;   // as given, for messages
  int32_t width = 0;  // from the header (0 x 0 for an empty file)
  int32_t height = 0;
  uint64_t size = 0;  // the file's bytes when it was opened
};

// Opens `path` (a regular file; FIFOs, devices and directories are refused
// without blocking) and checks its header as parse_block_matrix does: 8
// bytes or none, no negative extent, the elements it promises present. A
// file whose size is 0 but that reads data (the files of /proc) is refused,
// not taken as empty; one whose size promises more than it holds (those of
// /sys) fails when its bytes end. On failure the file is closed again and
// *message starts with the path.
store_status open_matrix_file(const char* path, matrix_file* file,
                              std::string* message);

// Reads the elements of an opened file into a matrix cut as
// parse_block_matrix cuts, then closes the file. Messages start with the
// path.
store_status load_matrix_file(matrix_file* file, int32_t each_block_width,
                              size_t block_alignment, block_matrix** out,
                              std::string* message);

// Closes an opened file (one already closed is left alone).
void close_matrix_file(matrix_file* file);

// open_matrix_file, then load_matrix_file.
store_status load_block_matrix(const char* path, int32_t each_block_width,
                               size_t block_alignment, block_matrix** out,
                               std::string* message);

// True when a width x height matrix cut with edge E keeps every index the
// store, the schedule and the kernels form within int32 (see the top of this
// file); otherwise false and *message says how far it is beyond.
bool fits_int32_indexing(int32_t width, int32_t height, int32_t E,
                         std::string* message);

// A width x height matrix, cut as the loader cuts, every element +0.0.
store_status new_zero_block_matrix(int32_t width, int32_t height,
                                   int32_t each_block_width,
                                   size_t block_alignment, block_matrix** out,
                                   std::string* message);

// Sum of |computed - reference| over all elements: each difference formed in
// single precision, its absolute value widened and added to a double, in the
// order block row, block column, row within the block, column. The computed
// matrix gives the extents; both must be cut alike.
double sum_abs_diff(const block_matrix* computed,
                    const block_matrix* reference);

// The same sum continued from `start` (sum_abs_diff starts at 0.0): a check
// formed in parts, one after another in this order, gives the same bits.
double continue_abs_diff(double start, const block_matrix* computed,
                         const block_matrix* reference);

// Releases a matrix and all its blocks (null is allowed).
void free_block_matrix(block_matrix* matrix);
