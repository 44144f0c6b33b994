// SPDX-License-Identifier: BSD-3-Clause
// Reading the inputs on every rank: each rank's tiles with collective MPI-IO
// at explicit offsets (the headers are the store's, through open_inputs).
//
// A tile is a rectangle of a row-major .matrix file (element (row, col) at
// byte 8 + 4 * (row * width + col)). Every rank sets a file view that shows
// only its rectangle, row after row, and reads it in pieces of at most the
// staging buffer with MPI_File_read_at_all; each piece is scattered into the
// tile's blocks and added to a checksum of the bytes read. Every rank makes
// the same number of read calls (the most any rank needs), reading nothing in
// the calls it does not need, so the collective calls pair up.
//
// Opening. The inputs may be a copy on each node, in a folder that no other
// node sees, so every rank must read its own bytes from its own copy: files
// are opened read-only with the collective I/O component that has each rank
// read for itself ("individual") and the shared file pointer component that
// keeps no file of its own next to the input ("individual"), both chosen
// before MPI starts unless OMPI_MCA_fcoll or OMPI_MCA_sharedfp is set, and
// with collective buffering off for ROMIO.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "matrix/block_matrix.h"
#include "mpi/distribution.h"

// A matrix's size from its header.
struct header_view {
  int32_t width;
  int32_t height;
};

// Read calls of a tile through a staging buffer of `staging_elements`.
int64_t tile_pieces(tile_extent t, int64_t staging_elements);

// FNV-1a, 64 bits, over the bytes read in file order.
constexpr uint64_t checksum_start = 14695981039346656037ull;
uint64_t checksum_bytes(uint64_t sum, const void* bytes, size_t size);

// Sets the process up for inputs in folders of their own on each node
// (before MPI_Init), as above.
void prefer_node_local_files();

// Collective over the file's communicator: opens `path` read-only.
int open_input(MPI_Comm comm, const char* path, MPI_File* file);

// Collective: reads `tile` of `file` (`file_width` wide) in `pieces` calls
// (>= tile_pieces of it) into `target` (the tile's blocks, cut as the loader
// cuts from the tile's first element; null: only the checksum), continuing
// *checksum. False with *message on a failed or short read; the rank still
// makes all its calls.
bool read_tile(MPI_File file, int32_t file_width, tile_extent tile,
               block_matrix* target, float* staging, int64_t staging_elements,
               int64_t pieces, uint64_t* checksum, std::string* message);
