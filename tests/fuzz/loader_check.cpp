// SPDX-License-Identifier: BSD-3-Clause
#include "loader_check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "matrix/block_matrix.h"

// Allocation hooks of the sanitizer runtimes (weak: absent in a plain build).
extern "C" {
// A weak function that is absent has a null address, so hooks_installed compares both with null
// before anything is called.
int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t),
    void (*free_hook)(const volatile void*)) __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p)
    __attribute__((weak));
}

namespace {

// Bytes held by the parse: counted only while `tracking` is set.
bool tracking = false;
// Signed, because freeing a block during the parse that was allocated before it can take the count
// below zero.
long long live_bytes = 0;
// The highest live_bytes reached since the reset just before the parse.
long long peak_bytes = 0;

// Runs inside the allocator, so it does plain arithmetic; allocating here would call the hook
// again.
void on_malloc(const volatile void*, size_t bytes) {
  if (!tracking) return;
  live_bytes += static_cast<long long>(bytes);
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
}

// The hook receives a pointer without a size, so the size is asked of the runtime. A null pointer
// has nothing to subtract.
void on_free(const volatile void* p) {
  if (!tracking || p == nullptr || __sanitizer_get_allocated_size == nullptr)
    return;
  live_bytes -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

// The static makes the installation happen once, however many inputs follow. The null tests stand
// before the call that needs them, and a false result turns the peak check off.
bool hooks_installed() {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks != nullptr &&
      __sanitizer_get_allocated_size != nullptr &&
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}

// Declared separately to carry the format attribute, which GCC does not accept in this place on a
// definition; it lets the compiler check arguments against the format.
bool fail(std::string* failure, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Returns false in every case, so a check can report and leave in one statement. Text beyond 399
// characters is cut by vsnprintf.
bool fail(std::string* failure, const char* fmt, ...) {
  char text[400];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  *failure = text;
  return false;
}

// Copied with memcpy because the file starts one byte into the input and may be misaligned for a
// uint32_t. The caller must keep offset + 4 within the file.
uint32_t bits_at(const uint8_t* file, size_t offset) {
  uint32_t u;
  std::memcpy(&u, file + offset, 4);
  return u;
}

// Elements are compared as bits: as floats, a NaN would differ from itself and -0.0 would pass for
// 0.0.
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Checks `m` against the file bytes element by element, block by block.
bool same_as_file(const block_matrix* m, int32_t E, size_t alignment,
                  const uint8_t* file, std::string* failure) {
  // Division rounded up: width 10 with E 4 gives 13 / 4 = 3 blocks, and width 0 gives none. It is
  // done in 64 bits because E may be INT32_MAX, where the sum would overflow an int32.
  const int64_t cols = (int64_t{m->width} + E - 1) / E;
  const int64_t rows = (int64_t{m->height} + E - 1) / E;
  if (m->block_col_num != cols || m->block_row_num != rows)
    return fail(failure,
                "%d x %d with E %d: grid %d x %d, expected %lld x %lld",
                m->width, m->height, E, m->block_row_num, m->block_col_num,
                static_cast<long long>(rows), static_cast<long long>(cols));
  if (rows * cols > 0 && m->blocks == nullptr)
    return fail(failure, "no block array for %lld blocks",
                static_cast<long long>(rows * cols));
  // An empty grid has no elements to compare, and its block array may be null.
  if (rows * cols == 0) return true;
  for (int32_t i = 0; i < m->block_row_num; ++i) {
    for (int32_t j = 0; j < m->block_col_num; ++j) {
      const matrix_block& b = m->blocks[i * m->block_col_num + j];
      // Blocks in the last column or row hold what is left over: width 10 with E 4 makes block 2
      // min(4, 10 - 8) = 2 wide.
      const int64_t w = std::min<int64_t>(E, m->width - int64_t{j} * E);
      const int64_t h = std::min<int64_t>(E, m->height - int64_t{i} * E);
      if (b.width != w || b.height != h)
        return fail(failure, "block (%d, %d) is %d x %d, expected %lld x %lld",
                    i, j, b.height, b.width, static_cast<long long>(h),
                    static_cast<long long>(w));
      if (b.data == nullptr ||
          (alignment != 0 &&
           reinterpret_cast<uintptr_t>(b.data) % alignment != 0))
        return fail(failure, "block (%d, %d) storage %p, alignment %zu", i, j,
                    static_cast<void*>(b.data), alignment);
      for (int32_t r = 0; r < b.height; ++r) {
        for (int32_t c = 0; c < b.width; ++c) {
          const int64_t row = int64_t{i} * E + r;
          const int64_t col = int64_t{j} * E + c;
          // The file is row by row after its 8-byte header. With width 10 and E 4, element (0, 1)
          // of block (1, 2) is row 4, column 9, at 8 + 4 * 49 = 204.
          const size_t offset =
              8 + 4 * static_cast<size_t>(row * m->width + col);
          const uint32_t expected = bits_at(file, offset);
          // Inside a block the rows follow each other at the block's own width, not at E, which
          // matters for the narrower last column.
          const uint32_t actual = float_bits(b.data[r * b.width + c]);
          if (expected != actual)
            return fail(failure,
                        "element (%lld, %lld) with E %d: 0x%08x, file 0x%08x",
                        static_cast<long long>(row),
                        static_cast<long long>(col), E, actual, expected);
        }
      }
    }
  }
  return true;
}

}  // namespace

// Bit 7 selects the table of edge values, whose first three the loader must refuse; otherwise the
// low six bits give a width of 1 to 64. Bit 6 asks for 32-byte alignment in both cases. For
// example, 0x43 means width 4, aligned to 32.
loader_choice choose_loader(uint8_t first) {
  static const int32_t special[8] = {0,
                                     -1,
                                     std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max(),
                                     70,
                                     1 << 20,
                                     65,
                                     128};
  const size_t alignment = (first & 0x40) != 0 ? 32 : 0;
  if ((first & 0x80) != 0) return {special[first & 7], alignment};
  return {1 + (first & 0x3f), alignment};
}

bool check_loader_input(const uint8_t* data, size_t size,
                        std::string* failure) {
  if (size == 0) return true;
  const loader_choice choice = choose_loader(data[0]);
  const int32_t E = choice.each_block_width;
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;

  // What the bytes hold, decided here independently of the loader.
  int32_t width = 0, height = 0;
  bool valid = E >= 1;
  // An empty file stands for a 0 x 0 matrix, valid for any E of at least 1, while 1 to 7 bytes
  // cannot hold a header.
  if (file_size != 0) {
    if (file_size < 8) {
      valid = false;
    } else {
      std::memcpy(&width, file, 4);
      std::memcpy(&height, file + 4, 4);
      // The sign tests come first so that the casts keep the values. Two sizes of at most 2^31 - 1
      // give a byte count just below 2^64, so the sum cannot wrap. Bytes after the last element
      // are allowed.
      valid =
          valid && width >= 0 && height >= 0 &&
          8 + 4 * (uint64_t(uint32_t(width)) * uint32_t(height)) <= file_size;
    }
  }
  // The guard also keeps an E of 0 away from the divisions below.
  if (valid) {
    // Block counts and block sizes within int32 (the store's stated limit).
    const int64_t blocks =
        ((int64_t{width} + E - 1) / E) * ((int64_t{height} + E - 1) / E);
    const int64_t block_elements =
        std::min<int64_t>(width, E) * std::min<int64_t>(height, E);
    valid = blocks <= std::numeric_limits<int32_t>::max() &&
            block_elements <= std::numeric_limits<int32_t>::max();
  }

  const bool track = hooks_installed();
  byte_source source = memory_source(file, file_size);
  block_matrix* m = nullptr;
  std::string message;
  live_bytes = peak_bytes = 0;
  // Set around the parse alone, so the hook setup before it and the checks after it are not
  // counted.
  tracking = track;
  const store_status status =
      parse_block_matrix(&source, E, choice.alignment, &m, &message);
  tracking = false;
  // Records, block records and storage: at most 20 bytes per element that
  // the bytes supply, plus a little for the record and a message.
  const long long allowed = 4096 + 5 * static_cast<long long>(file_size);
  // 20 bytes per 4-byte element is 5 per file byte: 100 elements make 408 bytes and allow 4096 +
  // 2040 = 6136.
  if (track && peak_bytes > allowed)
    return fail(failure, "the parse of %zu bytes held %lld bytes at its peak",
                file_size, peak_bytes);
  if (source.position > file_size)
    return fail(failure, "the parse consumed %zu of %zu bytes", source.position,
                file_size);

  if (status != store_status::ok) {
    if (m != nullptr) return fail(failure, "a failed parse left a matrix");
    if (message.empty()) return fail(failure, "a failed parse says nothing");
    // Running out of memory depends on the machine and not on the bytes, so it is the one refusal
    // accepted for a valid matrix.
    if (valid && status != store_status::out_of_memory)
      return fail(failure, "a %d x %d matrix with E %d was refused: %s", width,
                  height, E, message.c_str());
    return true;
  }
  // Comes before the test for a null m, hence the guarded sizes in its message.
  if (!valid)
    return fail(failure, "%zu bytes with E %d loaded as %d x %d", file_size, E,
                m == nullptr ? -1 : m->width, m == nullptr ? -1 : m->height);
  if (m == nullptr)
    return fail(failure, "a parse that succeeded left no matrix");
  // From here a failed check sets `ok` instead of returning, because m has to reach the free at
  // the end.
  bool ok = true;
  if (m->width != width || m->height != height) {
    ok = fail(failure, "header %d x %d loaded as %d x %d", height, width,
              m->height, m->width);
  }
  // An empty file has no header to consume, so it counts 0 bytes and not 8. Trailing bytes must be
  // left unread.
  const size_t consumed = file_size == 0 ? 0 : 8 + 4 * size_t(width) * height;
  if (ok && source.position != consumed)
    ok = fail(failure, "consumed %zu bytes of a %zu-byte matrix",
              source.position, consumed);
  if (ok) ok = same_as_file(m, E, choice.alignment, file, failure);

  // The same bytes under another block width.
  if (ok) {
    // A width from 1 to 7 that differs from E: 3 gives 4, 7 gives 1, 64 gives 2.
    const int32_t other_E = E % 7 + 1 == E ? E + 1 : E % 7 + 1;
    byte_source again = memory_source(file, file_size);
    block_matrix* other = nullptr;
    std::string other_message;
    if (parse_block_matrix(&again, other_E, 0, &other, &other_message) !=
        store_status::ok) {
      ok = fail(failure, "refused under E %d after loading under E %d: %s",
                other_E, E, other_message.c_str());
    } else {
      ok = same_as_file(other, other_E, 0, file, failure);
    }
    free_block_matrix(other);
  }

  if (ok) {
    bool special = false;
    double magnitude = 0.0;
    // With no columns there is nothing to visit, yet an 8-byte file with width 0, height
    // 2147483647 and E 1 has that many block rows; zero here avoids looping over them.
    const int32_t row_num = m->block_col_num == 0 ? 0 : m->block_row_num;
    for (int32_t i = 0; i < row_num; ++i)
      for (int32_t j = 0; j < m->block_col_num; ++j) {
        const matrix_block& b = m->blocks[i * m->block_col_num + j];
        for (int32_t k = 0; k < b.width * b.height; ++k) {
          special = special || !std::isfinite(b.data[k]);
          // Added in double and in block order, because the sum is compared exactly below and
          // rounding depends on the order.
          magnitude += static_cast<double>(std::fabs(b.data[k] - 0.0f));
        }
      }
    const double self = sum_abs_diff(m, m);
    // Infinity minus infinity and NaN minus NaN are both NaN, so one such element makes the whole
    // sum NaN; a finite element contributes exactly 0.
    if (special ? !std::isnan(self) : self != 0.0)
      ok = fail(failure, "sum_abs_diff of a matrix with itself is %g%s", self,
                special ? " with NaN or infinite elements" : "");
    block_matrix* zero = nullptr;
    std::string zero_message;
    // When the zero matrix cannot be made, this comparison is skipped rather than counted as a
    // failure.
    if (ok && new_zero_block_matrix(width, height, E, 0, &zero,
                                    &zero_message) == store_status::ok) {
      const double against_zero = sum_abs_diff(m, zero);
      // NaN is unequal to itself, so two NaN sums need the second condition to count as a match;
      // two infinite sums already compare equal.
      if (against_zero != magnitude &&
          !(std::isnan(against_zero) && std::isnan(magnitude)))
        ok = fail(failure, "sum_abs_diff against zero %.17g, expected %.17g",
                  against_zero, magnitude);
    }
    free_block_matrix(zero);
  }
  free_block_matrix(m);
  return ok;
}
