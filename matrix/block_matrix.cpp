// SPDX-License-Identifier: BSD-3-Clause
#include "matrix/block_matrix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/memory.h"
#include "platform/text.h"

// Builds, fills, compares and frees matrices cut into square blocks. Loading a file takes two
// stages: open_matrix_file checks the file and its header and leaves the descriptor just past it,
// then load_matrix_file allocates the blocks and scatters every file row over them.
// parse_block_matrix does both steps over a byte_source, which hides whether the bytes lie in
// memory or come from a descriptor. Loading and new_zero_block_matrix share allocate_blocked,
// whose result free_block_matrix releases. Failures come back as a store_status with a message,
// and *out receives a matrix once it is complete.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the .matrix format is little-endian and is read in place");
// Rows are copied as raw bytes, 4 * n for n elements, so a float must have exactly the size of a
// stored element.
static_assert(sizeof(float) == 4, "elements are IEEE-754 binary32");

namespace {

// Held as int64_t so that the products in fits_int32_indexing are compared in 64 bits.
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

// Copies up to `bytes` next bytes of the source to `destination`; returns how
// many it copied (fewer only at the end of the data or on a read error).
size_t source_read(byte_source* source, void* destination, size_t bytes) {
  auto* out = static_cast<unsigned char*>(destination);
  size_t got = 0;
  // A negative fd marks a memory source. The copy is cut to what is left, so a request past the
  // end returns a short count.
  if (source->fd < 0) {
    size_t left = source->size - source->position;
    got = bytes < left ? bytes : left;
    if (got != 0) std::memcpy(out, source->bytes + source->position, got);
    source->position += got;
    return got;
  }
  while (got < bytes) {
    size_t buffered = source->buffered_end - source->buffered_begin;
    // The descriptor is read again once the buffer is drained; reading earlier would put later
    // bytes ahead of the buffered ones.
    if (buffered == 0) {
      // Long runs go straight to their destination, short ones through the
      // buffer, so that a file is read in a few large system calls.
      size_t want = bytes - got;
      // With a buffer_size of 0 this is true for any request, so a source without a buffer never
      // touches its null buffer pointer and takes no more from the descriptor than was asked for.
      bool direct = want >= source->buffer_size;
      ssize_t n = read(source->fd, direct ? out + got : source->buffer,
                       direct ? want : source->buffer_size);
      // A signal that interrupts the read is no error; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      // End of file and a real error both stop the loop; the caller sees them as a count below
      // what it asked for.
      if (n <= 0) break;
      if (direct) {
        got += size_t(n);
        continue;
      }
      source->buffered_begin = 0;
      source->buffered_end = size_t(n);
      buffered = size_t(n);
    }
    // Takes the smaller of what is missing and what is buffered. With 100 bytes missing and 40
    // buffered, 40 are copied and the next round refills.
    size_t take = bytes - got < buffered ? bytes - got : buffered;
    std::memcpy(out + got, source->buffer + source->buffered_begin, take);
    source->buffered_begin += take;
    got += take;
  }
  // Counts bytes handed to the caller. The descriptor's own offset may be further on, by the bytes
  // still in the buffer.
  source->position += got;
  return got;
}

// Allocates the record, the block array and every block's storage, in block
// row-major order, zero-filling the storage when `zero` is set.
store_status allocate_blocked(int32_t width, int32_t height, int32_t E,
                              size_t alignment, bool zero, block_matrix** out,
                              std::string* message) {
  *out = nullptr;
  // Must come before the allocations: the int32 block index below relies on it. E must already be
  // at least 1, because the check divides by it.
  if (!fits_int32_indexing(width, height, E, message))
    return store_status::bad_input;
  auto* matrix =
      static_cast<block_matrix*>(allocate_storage(sizeof(block_matrix), 0));
  if (matrix == nullptr) {
    message->assign("cannot allocate a matrix record");
    return store_status::out_of_memory;
  }
  *matrix = block_matrix{width, height, block_count(width, E),
                         block_count(height, E), nullptr};
  // Widened before multiplying; it is 0 when either extent is 0.
  const size_t block_num =
      static_cast<size_t>(matrix->block_row_num) * matrix->block_col_num;
  matrix->blocks = static_cast<matrix_block*>(
      allocate_storage(block_num * sizeof(matrix_block), 0));
  if (matrix->blocks == nullptr) {
    release_storage(matrix);
    *message = format_text("cannot allocate %zu bytes for %zu block records",
                           block_num * sizeof(matrix_block), block_num);
    return store_status::out_of_memory;
  }
  // Every data pointer starts out null, so free_block_matrix can walk the whole array even when
  // only some blocks got their storage.
  std::memset(static_cast<void*>(matrix->blocks), 0,
              block_num * sizeof(matrix_block));
  for (int32_t i = 0; i < matrix->block_row_num && block_num != 0; ++i) {
    for (int32_t j = 0; j < matrix->block_col_num; ++j) {
      matrix_block* block = &matrix->blocks[i * matrix->block_col_num + j];
      block->width = block_extent(width, j, E);
      block->height = block_extent(height, i, E);
      // Computed in size_t because an allowed block can exceed 32 bits in bytes: 40000 x 40000
      // elements fit int32_t as a count but take 6400000000 bytes.
      const size_t bytes =
          sizeof(float) * static_cast<size_t>(block->width) * block->height;
      block->data = static_cast<float*>(allocate_storage(bytes, alignment));
      if (block->data == nullptr) {
        // The message needs memory of its own: the blocks already allocated
        // are released first.
        free_block_matrix(matrix);
        *message = format_text("cannot allocate %zu bytes for block (%d, %d)",
                               bytes, i, j);
        return store_status::out_of_memory;
      }
      // All bits zero is +0.0 in binary32. Loading skips this, since its reads overwrite every
      // element.
      if (zero) std::memset(block->data, 0, bytes);
    }
  }
  *out = matrix;
  return store_status::ok;
}

}  // namespace

// Both limits matter, and E trades one for the other. A 100000 x 100000 matrix fails with E = 1
// (10^10 blocks) and with E = 100000 (one block of 10^10 elements), but passes with E = 1000:
// 10000 blocks of 1000000 elements each.
bool fits_int32_indexing(int32_t width, int32_t height, int32_t E,
                         std::string* message) {
  int64_t blocks = int64_t{block_count(width, E)} * block_count(height, E);
  int64_t block_width = width < E ? width : E;
  int64_t block_height = height < E ? height : E;
  if (blocks > int32_max || block_width * block_height > int32_max) {
    *message = format_text(
        "a %d x %d matrix cut into blocks of %d needs %lld blocks of up to "
        "%lld elements: more than 32-bit indices can address",
        width, height, E, static_cast<long long>(blocks),
        static_cast<long long>(block_width * block_height));
    return false;
  }
  return true;
}

// Keeps the pointer without copying, so the caller's bytes must outlive the source. The fd of -1
// selects the memory branch of source_read.
byte_source memory_source(const void* bytes, size_t size) {
  return byte_source{
      -1, static_cast<const unsigned char*>(bytes), size, 0, nullptr, 0, 0, 0};
}

// Division rounding up: extent 10 with E = 4 gives 13 / 4 = 3 blocks, and extent 0 gives 3 / 4 =
// 0. The sum is 64-bit because a large E plus the extent can pass the int32_t range.
int32_t block_count(int32_t extent, int32_t each_block_width) {
  return static_cast<int32_t>((int64_t{each_block_width} + extent - 1) /
                              each_block_width);
}

// For extent 10 and E = 4, blocks 0, 1 and 2 get 4, 4 and 10 - 8 = 2. The index must be below
// block_count, or the result is zero or negative.
int32_t block_extent(int32_t extent, int32_t index, int32_t each_block_width) {
  int64_t rest = extent - int64_t{index} * each_block_width;
  return static_cast<int32_t>(rest < each_block_width ? rest
                                                      : each_block_width);
}

namespace {

// The header of a stream of `size` bytes from the source's position: none
// at all (the 0 x 0 matrix) or 8 bytes, no negative extent, and as many
// element bytes as it promises.
store_status read_header(byte_source* source, int32_t* width, int32_t* height,
                         std::string* message) {
  *width = 0;
  *height = 0;
  // Measured from the current position, so a matrix may start part way into a source.
  const size_t size = source->size - source->position;
  if (size == 0) return store_status::ok;
  if (size < 8) {
    *message = format_text(
        "the file holds %zu bytes, less than its 8-byte header", size);
    return store_status::bad_input;
  }
  int32_t words[2] = {0, 0};
  if (source_read(source, &words[0], 4) != 4 ||
      source_read(source, &words[1], 4) != 4) {
    *message = format_text(
        "the file ended or failed within its 8-byte header, though its size "
        "is given as %zu bytes",
        size);
    return store_status::bad_input;
  }
  // Has to precede the unsigned conversion below, which would turn a negative extent into a huge
  // count.
  if (words[0] < 0 || words[1] < 0) {
    *message =
        format_text("the header gives a negative size: width %d, height %d",
                    words[0], words[1]);
    return store_status::bad_input;
  }
  // 4 * width * height stays below 2^64 for int32 extents.
  const uint64_t elements = uint64_t(words[0]) * uint64_t(words[1]);
  // A 3 x 2 matrix needs 8 + 4 * 6 = 32 bytes. Comparing this with the size keeps a short file
  // with a large header from causing a large allocation.
  const uint64_t needed = 8 + 4 * elements;
  if (needed > size) {
    *message = format_text(
        "the header gives %d x %d elements (%llu bytes with the header) but "
        "the file holds %zu bytes",
        words[0], words[1], static_cast<unsigned long long>(needed), size);
    return store_status::bad_input;
  }
  *width = words[0];
  *height = words[1];
  return store_status::ok;
}

// Runs before any block arithmetic, since block_count divides by E and a value of 0 would be
// undefined behaviour.
store_status check_block_width(int32_t E, std::string* message) {
  if (E >= 1) return store_status::ok;
  *message = format_text("block width %d is below 1", E);
  return store_status::bad_input;
}

// Allocates a width x height matrix cut with edge E and fills it from the
// source's elements, one read per file row and block column, straight into
// block storage.
store_status read_elements(byte_source* source, int32_t width, int32_t height,
                           int32_t E, size_t block_alignment,
                           block_matrix** out, std::string* message) {
  block_matrix* matrix = nullptr;
  store_status status = allocate_blocked(width, height, E, block_alignment,
                                         false, &matrix, message);
  if (status != store_status::ok) return status;
  const int32_t block_col_num = matrix->block_col_num;
  // A matrix of width 0 may still have a large height; the test skips a loop over rows that hold
  // nothing.
  if (block_col_num > 0) {
    for (int32_t r = 0; r < height; ++r) {
      // Picks the first block of the block row holding file row r. With width 10 and E = 4, row 5
      // belongs to block row 1, which starts at index 3, and is row 1 inside its blocks.
      matrix_block* row_blocks = &matrix->blocks[(r / E) * block_col_num];
      const int32_t row_in_block = r % E;
      for (int32_t j = 0; j < block_col_num; ++j) {
        matrix_block* block = &row_blocks[j];
        const size_t n = static_cast<size_t>(block->width);
        // The stride is the block's own width, not E. In that example the row is split into runs
        // of 4, 4 and 2 elements, and the last lands at offset 1 * 2 of its block.
        float* destination = block->data + row_in_block * n;
        // The size was checked beforehand, but a file can shrink or a read can fail after that, so
        // the count is tested for every run.
        if (source_read(source, destination, 4 * n) != 4 * n) {
          *message = format_text(
              "the file ended or failed while reading row %d of %d", r, height);
          free_block_matrix(matrix);
          return store_status::bad_input;
        }
      }
    }
  }
  *out = matrix;
  return store_status::ok;
}

}  // namespace

store_status parse_block_matrix(byte_source* source, int32_t each_block_width,
                                size_t block_alignment, block_matrix** out,
                                std::string* message) {
  *out = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  // Checked first, so a bad block width leaves the source unread.
  store_status status = check_block_width(each_block_width, message);
  if (status == store_status::ok)
    status = read_header(source, &width, &height, message);
  if (status != store_status::ok) return status;
  return read_elements(source, width, height, each_block_width, block_alignment,
                       out, message);
}

store_status open_matrix_file(const char* path, matrix_file* file,
                              std::string* message) {
  *file = matrix_file{};
  file->path = path;
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *message = format_text("%s: cannot open: %s", path, std::strerror(errno));
    return store_status::bad_input;
  }
  struct stat info;
  // Asks about the open descriptor rather than the path, so the answer holds for the very file
  // being read even if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) {
    *message = format_text("%s: cannot stat: %s", path, std::strerror(errno));
    close(fd);
    return store_status::bad_input;
  }
  if (!S_ISREG(info.st_mode)) {
    *message = format_text(
        "%s: cannot open: %s", path,
        S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file");
    close(fd);
    return store_status::bad_input;
  }
  // Takes back the non-blocking flag, which was wanted for the open alone, and keeps the other
  // status flags.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // An empty file is the 0 x 0 matrix, but the files of /proc (and of some
  // other file systems) give a size of 0 whatever they hold: one byte read
  // tells them apart, and such a file is refused, never taken as empty.
  if (info.st_size == 0) {
    unsigned char probe;
    ssize_t n;
    while ((n = read(fd, &probe, 1)) < 0 && errno == EINTR) {
    }
    // A result of 0 confirms end of file, and the probe has then consumed nothing.
    if (n != 0) {
      *message = n > 0 ? format_text(
                             "%s: its size is given as 0 bytes but it holds "
                             "data (a file of /proc or /sys?); copy it to a "
                             "regular file",
                             path)
                       : format_text("%s: cannot read: %s", path,
                                     std::strerror(errno));
      close(fd);
      return store_status::bad_input;
    }
  }
  // No transfer buffer: the eight header bytes are read directly.
  byte_source source{
      fd, nullptr, static_cast<size_t>(info.st_size), 0, nullptr, 0, 0, 0};
  std::string reason;
  if (read_header(&source, &file->width, &file->height, &reason) !=
      store_status::ok) {
    *message = file->path + ": " + reason;
    close(fd);
    file->width = file->height = 0;
    return store_status::bad_input;
  }
  // Stored last: until here file->fd is -1, so after a failed open close_matrix_file has nothing
  // to close.
  file->fd = fd;
  file->size = static_cast<uint64_t>(info.st_size);
  return store_status::ok;
}

void close_matrix_file(matrix_file* file) {
  if (file->fd >= 0) close(file->fd);
  // Makes a second call harmless; without it the number could by then belong to another open file.
  file->fd = -1;
}

store_status load_matrix_file(matrix_file* file, int32_t each_block_width,
                              size_t block_alignment, block_matrix** out,
                              std::string* message) {
  *out = nullptr;
  std::string reason;
  store_status status = check_block_width(each_block_width, &reason);
  unsigned char* buffer = nullptr;
  // One MiB. With E = 512 a full block's row run is 2048 bytes, so one full buffer serves 512
  // runs.
  const size_t buffer_size = size_t{1} << 20;
  if (status == store_status::ok) {
    buffer = static_cast<unsigned char*>(allocate_storage(buffer_size, 0));
    if (buffer == nullptr) {
      reason = "cannot allocate a read buffer";
      status = store_status::out_of_memory;
    }
  }
  if (status == store_status::ok) {
    // Continues where open_matrix_file stopped: the descriptor is already past the header, so
    // position begins at 8, or at 0 for an empty file, which has no header.
    byte_source source{file->fd,
                       nullptr,
                       static_cast<size_t>(file->size),
                       file->size == 0 ? size_t{0} : size_t{8},
                       buffer,
                       buffer_size,
                       0,
                       0};
    status = read_elements(&source, file->width, file->height, each_block_width,
                           block_alignment, out, &reason);
  }
  // Reached on success and failure alike, as is the close below, so a matrix_file serves for one
  // load and must be opened again for another.
  release_storage(buffer);
  close_matrix_file(file);
  if (status != store_status::ok) *message = file->path + ": " + reason;
  return status;
}

store_status load_block_matrix(const char* path, int32_t each_block_width,
                               size_t block_alignment, block_matrix** out,
                               std::string* message) {
  *out = nullptr;
  matrix_file file;
  store_status status = open_matrix_file(path, &file, message);
  if (status != store_status::ok) return status;
  return load_matrix_file(&file, each_block_width, block_alignment, out,
                          message);
}

store_status new_zero_block_matrix(int32_t width, int32_t height,
                                   int32_t each_block_width,
                                   size_t block_alignment, block_matrix** out,
                                   std::string* message) {
  *out = nullptr;
  // These extents come from the caller and have not passed read_header, so they are checked here.
  // Zero extents are allowed and give a matrix without blocks.
  if (width < 0 || height < 0 || each_block_width < 1) {
    *message = format_text("cannot build a %d x %d matrix with blocks of %d",
                           width, height, each_block_width);
    return store_status::bad_input;
  }
  return allocate_blocked(width, height, each_block_width, block_alignment,
                          true, out, message);
}

double sum_abs_diff(const block_matrix* computed,
                    const block_matrix* reference) {
  return continue_abs_diff(0.0, computed, reference);
}

double continue_abs_diff(double start, const block_matrix* computed,
                         const block_matrix* reference) {
  double sum = start;
  // With no block columns there is nothing to add, however many block rows the height gives.
  if (computed->block_col_num == 0) return sum;
  for (int32_t i = 0; i < computed->block_row_num; ++i) {
    for (int32_t j = 0; j < computed->block_col_num; ++j) {
      const matrix_block* c =
          &computed->blocks[i * computed->block_col_num + j];
      const matrix_block* r =
          &reference->blocks[i * reference->block_col_num + j];
      for (int32_t row = 0; row < c->height; ++row) {
        for (int32_t k = 0; k < c->width; ++k) {
          // One offset serves both matrices, which is why they must have the same extents and the
          // same E.
          const int32_t at = row * c->width + k;
          // The subtraction rounds to float before widening; widening the operands first would
          // change the sum. 1.0f minus 2^-30 is exactly 1.0 here but slightly less in double. A
          // NaN element makes the whole sum NaN.
          float difference = c->data[at] - r->data[at];
          sum += static_cast<double>(std::fabs(difference));
        }
      }
    }
  }
  return sum;
}

void free_block_matrix(block_matrix* matrix) {
  if (matrix == nullptr) return;
  if (matrix->blocks != nullptr) {
    const size_t block_num =
        static_cast<size_t>(matrix->block_row_num) * matrix->block_col_num;
    // Goes from the inside out: block data, then the array holding those pointers, then the record
    // holding the array.
    for (size_t b = 0; b < block_num; ++b)
      release_storage(matrix->blocks[b].data);
    release_storage(matrix->blocks);
  }
  release_storage(matrix);
}
