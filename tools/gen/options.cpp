// SPDX-License-Identifier: BSD-3-Clause
#include "tools/gen/options.h"

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Largest inner dimension for which integer inputs keep every partial sum
// exact in single precision: 8 * 8 * 2^17 = 2^23.
constexpr int64_t int_inner_max = int64_t{1} << 17;
// Held as int64_t, so the element counts further down are compared in 64 bits without a cast.
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

// Decimal digits only, no sign, no spaces; false on overflow of `max`.
bool read_unsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // Twenty digits is the length of the largest uint64_t, 18446744073709551615. Longer text is
  // refused even when the extra digits are leading zeros.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    uint64_t digit = uint64_t(ch - '0');
    // Tested before the multiplication, so v never wraps. With max 2147483647 and v = 214748364,
    // digit 7 gives a bound of 214748364 and passes, while digit 8 gives 214748363 and fails.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool read_dimension(const std::string& text, int32_t* value) {
  uint64_t v = 0;
  // Zero is refused here and not in read_unsigned, because a seed may be 0.
  if (!read_unsigned(text, uint64_t(int32_max), &v) || v == 0) return false;
  *value = int32_t(v);
  return true;
}

// "ROWSxINNERxCOLS", three positive int32 values.
bool read_shape(const std::string& text, gen_options* options) {
  size_t x1 = text.find('x');
  // A missing first 'x' carries npos into x2, so the one test below refuses text with no 'x' or a
  // single one, and then text with a third.
  size_t x2 = x1 == std::string::npos ? x1 : text.find('x', x1 + 1);
  if (x2 == std::string::npos || text.find('x', x2 + 1) != std::string::npos)
    return false;
  // "2x3x4" has x1 = 1 and x2 = 3, which cuts out "2", "3" and "4". An empty piece, as in "2xx4",
  // fails in read_unsigned. Fields read before a bad piece stay written.
  return read_dimension(text.substr(0, x1), &options->rows) &&
         read_dimension(text.substr(x1 + 1, x2 - x1 - 1), &options->inner) &&
         read_dimension(text.substr(x2 + 1), &options->cols);
}

}  // namespace

const char gen_help_text[] =
    "usage: vantor_gen N [--values int|float] [--seed S] "
    "[--shape ROWSxINNERxCOLS] [--dir D] [--verbose]\n"
    "Writes aN.matrix, bN.matrix and cN.matrix (A, B and C = A x B) into D,\n"
    "by default the current folder, ready for `vantor_sse N ...` and\n"
    "`vantor_split N ...`.\n"
    "  N          positive integer: A and B are N x N, and the file stem\n"
    "  --values   int (default): integers -8..8, C exact, so both programs\n"
    "             print \"Check Result: 0.0\" (inner dimension up to 131072);\n"
    "             float: uniform on [-1, 1), C computed in double precision\n"
    "             and rounded once to single precision\n"
    "  --seed S   unsigned 64-bit seed (default 1); the same seed gives the\n"
    "             same A and B bytes on every machine\n"
    "  --shape    A is ROWS x INNER and B INNER x COLS; the stem is still N\n"
    "  --dir D    existing folder to write into\n"
    "  --verbose  time of each phase on standard error\n"
    "  --version  the program's version\n"
    "Exit status: 0 done, 2 bad arguments, 3 not enough memory, 4 a file\n"
    "could not be written, 6 this text could not be written.\n";

// The loop only collects the arguments. Checks that combine several of them wait until it ends,
// since --shape and --values may come after N. *options must arrive with its defaults, because
// only what is given is overwritten.
bool parse_options(int argc, char** argv, gen_options* options,
                   std::string* error) {
  bool have_n = false, have_shape = false;
  std::string shape_text;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string name = arg, value;
    bool inline_value = false;
    // Only the first '=' splits, so "--dir=a=b" names the folder "a=b".
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    }
    // Returns before N is required and leaves later arguments unread; a bad argument ahead of it
    // still fails first.
    if (name == "--help" || name == "-h") {
      options->help = true;
      return true;
    }
    if (name == "--version") {
      options->version = true;
      return true;
    }
    if (name == "--verbose") {
      options->verbose = true;
      continue;
    }
    if (name == "--values" || name == "--seed" || name == "--shape" ||
        name == "--dir") {
      if (!inline_value) {
        if (i + 1 >= argc) {
          *error = name + " needs a value (see --help)";
          return false;
        }
        // The next argument is taken whatever it looks like, even with leading dashes, and the
        // increment keeps the loop from reading it again.
        value = argv[++i];
      }
      if (name == "--values") {
        if (value == "int") {
          options->values = value_kind::integers;
        } else if (value == "float") {
          options->values = value_kind::floats;
        } else {
          *error = "--values is '" + value + "'; it must be int or float";
          return false;
        }
      } else if (name == "--seed") {
        if (!read_unsigned(value, std::numeric_limits<uint64_t>::max(),
                           &options->seed)) {
          *error = "--seed is '" + value +
                   "'; it must be an integer from 0 to 18446744073709551615";
          return false;
        }
      } else if (name == "--shape") {
        // Kept as text until the loop ends, so of several --shape options only the last is parsed.
        shape_text = value;
        have_shape = true;
      } else {
        if (value.empty()) {
          *error = "--dir needs a folder";
          return false;
        }
        options->dir = value;
      }
      continue;
    }
    // "-5" goes on as N, so the user is told that N must be positive, not that the option is
    // unknown.
    const bool negative_number =
        arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
    if (arg.size() > 1 && arg[0] == '-' && !negative_number) {
      *error = "unknown option '" + arg + "' (see --help)";
      return false;
    }
    if (have_n) {
      *error = "one N only, got '" + options->stem + "' and '" + arg + "'";
      return false;
    }
    options->stem = arg;
    have_n = true;
  }
  if (!have_n) {
    *error = "N is missing (see --help)";
    return false;
  }
  int32_t n = 0;
  // Checked even when --shape sets the dimensions, because the stem becomes part of the file
  // names: digits alone keep a '/' out of them. "007" stays "007" there, though n is 7.
  if (!read_dimension(options->stem, &n)) {
    *error = "N is '" + options->stem +
             "'; it must be a positive integer of at most 2147483647";
    return false;
  }
  if (have_shape) {
    if (!read_shape(shape_text, options)) {
      *error = "--shape is '" + shape_text +
               "'; it must be ROWSxINNERxCOLS, three positive integers";
      return false;
    }
  } else {
    options->rows = options->inner = options->cols = n;
  }
  // Every matrix must keep its element count, and so every index the
  // programs form, within int32.
  const int64_t rows = options->rows, inner = options->inner,
                cols = options->cols;
  const char* names[3] = {"A", "B", "C"};
  // In int64_t the product of two int32 values cannot overflow. N = 46340 gives 2147395600
  // elements and passes; 46341 gives 2147488281 and is refused. C needs its own check:
  // 100000x1x100000 has small operands but 10^10 elements in C.
  const int64_t heights[3] = {rows, inner, rows};
  const int64_t widths[3] = {inner, cols, cols};
  for (int m = 0; m < 3; ++m) {
    if (heights[m] * widths[m] > int32_max) {
      *error = std::string(names[m]) + " would be " +
               std::to_string(heights[m]) + " x " + std::to_string(widths[m]) +
               ", more than 2147483647 elements";
      return false;
    }
  }
  // Only --shape can reach this, since the element limit already holds a square N to 46340.
  if (options->values == value_kind::integers && inner > int_inner_max) {
    *error = "an inner dimension of " + std::to_string(inner) +
             " is too large for exact int values (at most 131072); use "
             "--values float";
    return false;
  }
  return true;
}
