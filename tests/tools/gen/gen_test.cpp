// SPDX-License-Identifier: BSD-3-Clause
// vantor_gen: runs the built generator on real folders, reads back the files
// it writes and feeds them to the built benchmark programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

const std::string gen = VANTOR_GEN_PATH;

struct program_path {
  const char* name;
  const char* path;
};
const std::vector<program_path> benchmark_programs = {
    {"vantor_split", VANTOR_SPLIT_PATH},
#ifdef VANTOR_SSE_PATH
    {"vantor_sse", VANTOR_SSE_PATH},
#endif
};

// Reads a .matrix file whole; fails the test when its size does not match
// its header.
dense read_matrix(const std::string& path) {
  const std::string bytes = file_text(path);
  dense m;
  if (bytes.size() < 8) {
    ADD_FAILURE() << path << " holds " << bytes.size() << " bytes";
    return m;
  }
  int32_t width, height;
  std::memcpy(&width, bytes.data(), 4);
  std::memcpy(&height, bytes.data() + 4, 4);
  m = dense(height, width);
  if (bytes.size() != 8 + 4 * m.v.size()) {
    ADD_FAILURE() << path << " is " << width << " x " << height << " but holds "
                  << bytes.size() << " bytes";
    return dense();
  }
  std::memcpy(m.v.data(), bytes.data() + 8, 4 * m.v.size());
  return m;
}

// Nothing on standard output or error, exit status 0.
void expect_quiet_success(const run_result& r) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The plain product in integers: exact, whatever the values.
dense integer_product(const dense& a, const dense& b) {
  dense c(a.rows, b.cols);
  for (int32_t i = 0; i < a.rows; ++i)
    for (int32_t j = 0; j < b.cols; ++j) {
      int64_t sum = 0;
      for (int32_t k = 0; k < a.cols; ++k)
        sum += int64_t(a.at(i, k)) * int64_t(b.at(k, j));
      c.at(i, j) = float(sum);
    }
  return c;
}

struct int_case {
  std::string n;
  std::vector<std::string> extra;  // further arguments
  int32_t rows, inner, cols;
  std::vector<int32_t> widths;  // block widths to run the programs with
};

// int inputs of every shape load in both programs and give an exact result;
// the files hold the right sizes, values in -8..8, and C is A x B exactly.
TEST(Gen, IntInputsGiveExactResultsInThePrograms) {
  const std::vector<int_case> cases = {
      {"48", {}, 48, 48, 48, {1, 7, 16, 64}},
      {"7", {"--shape", "37x53x29"}, 37, 53, 29, {1, 8, 30}},
      {"9", {"--shape", "65x1x70", "--seed", "4"}, 65, 1, 70, {4, 100}},
      {"1", {}, 1, 1, 1, {1, 3}},
      {"007", {}, 7, 7, 7, {2}},
      // The largest inner dimension for exact int values.
      {"3", {"--shape", "1x131072x2"}, 1, 131072, 2, {64, 4096}},
  };
  for (const int_case& t : cases) {
    SCOPED_TRACE("N " + t.n + " shape " + std::to_string(t.rows) + "x" +
                 std::to_string(t.inner) + "x" + std::to_string(t.cols));
    temp_dir dir;
    std::vector<std::string> args = {t.n};
    args.insert(args.end(), t.extra.begin(), t.extra.end());
    expect_quiet_success(run_program(gen, args, dir.path));
    ASSERT_EQ(folder_entries(dir.path), matrix_names(t.n));

    const dense a = read_matrix(dir.file("a" + t.n + ".matrix"));
    const dense b = read_matrix(dir.file("b" + t.n + ".matrix"));
    const dense c = read_matrix(dir.file("c" + t.n + ".matrix"));
    EXPECT_EQ(a.rows, t.rows);
    EXPECT_EQ(a.cols, t.inner);
    EXPECT_EQ(b.rows, t.inner);
    EXPECT_EQ(b.cols, t.cols);
    for (const dense* m : {&a, &b})
      for (float x : m->v)
        ASSERT_TRUE(x == std::floor(x) && x >= -8 && x <= 8) << x;
    std::string why;
    EXPECT_TRUE(same_bits(integer_product(a, b), c, &why)) << why;

    for (const program_path& p : benchmark_programs)
      for (int32_t width : t.widths) {
        SCOPED_TRACE(std::string(p.name) + " width " + std::to_string(width));
        run_result r =
            run_program(p.path, {t.n, "3", std::to_string(width)}, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Check Result: 0.0\nT= ", 0), 0u) << r.out;
      }
  }
}

// Int values are streamed through three buffers of --panel elements: every
// size of buffer, whole rows or not, whole columns or not, gives the bytes of
// one buffer holding everything, and C is the plain product.
TEST(Gen, PanelSizesGiveTheSameBytes) {
  const std::vector<std::string> shapes = {"37x53x29", "5x1x200", "200x3x1",
                                           "1x300x2"};
  const std::vector<std::string> panels = {"1", "2", "7", "50", "333", "5000"};
  for (const std::string& shape : shapes) {
    SCOPED_TRACE("shape " + shape);
    temp_dir whole;
    expect_quiet_success(run_program(
        gen, {"5", "--shape", shape, "--seed", "11", "--panel", "1000000"},
        whole.path));
    const dense a = read_matrix(whole.file("a5.matrix"));
    const dense b = read_matrix(whole.file("b5.matrix"));
    std::string why;
    EXPECT_TRUE(same_bits(integer_product(a, b),
                          read_matrix(whole.file("c5.matrix")), &why))
        << why;
    for (const std::string& panel : panels) {
      SCOPED_TRACE("--panel " + panel);
      temp_dir dir;
      expect_quiet_success(run_program(
          gen, {"5", "--shape", shape, "--seed", "11", "--panel", panel},
          dir.path));
      for (const auto& name : matrix_names("5"))
        EXPECT_EQ(file_text(dir.file(name)), file_text(whole.file(name)))
            << name;
    }
  }
}

// --part I/P: the parts, in any order or all at once, and under mpirun one a
// rank, write the bytes of one run into the three files, over older files
// of any size.
TEST(Gen, PartsMakeTheWholeSet) {
  struct part_case {
    std::string shape;
    int parts;
  };
  const std::vector<part_case> cases = {
      {"37x53x29", 1}, {"37x53x29", 2}, {"37x53x29", 3},
      {"5x9x40", 7},  // more parts than rows: some write no row
      {"64x2x1", 4},   {"6x4x120", 3},  // rows of B wider than a buffer
  };
  for (const part_case& t : cases) {
    SCOPED_TRACE("shape " + t.shape + ", " + std::to_string(t.parts) +
                 " parts");
    const std::vector<std::string> common = {"5", "--shape", t.shape, "--seed",
                                             "8", "--panel", "50"};
    temp_dir whole;
    expect_quiet_success(run_program(gen, common, whole.path));
    auto part_args = [&](int i) {
      std::vector<std::string> args = common;
      args.insert(args.end(), {"--part", std::to_string(i) + "/" +
                                             std::to_string(t.parts)});
      return args;
    };
    auto expect_whole_set = [&](const temp_dir& dir) {
      EXPECT_EQ(folder_entries(dir.path), matrix_names("5"));
      for (const auto& name : matrix_names("5"))
        EXPECT_EQ(file_text(dir.file(name)), file_text(whole.file(name)))
            << name;
    };
    {
      SCOPED_TRACE("in turn, last part first, over older files");
      temp_dir dir;
      write_old_set(dir, "5");
      write_bytes(dir.file("c5.matrix"), std::vector<uint8_t>(100000, 7));
      for (int i = t.parts - 1; i >= 0; --i)
        expect_quiet_success(run_program(gen, part_args(i), dir.path));
      expect_whole_set(dir);
    }
    {
      SCOPED_TRACE("all at once");
      temp_dir dir;
      std::string script;
      for (int i = 0; i < t.parts; ++i) {
        script += "\"$0\"";
        for (const std::string& a : part_args(i)) script += " " + a;
        script += " & ";
      }
      script += "wait";
      run_result r = run_program("/bin/sh", {"-c", script, gen}, dir.path);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      expect_whole_set(dir);
    }
#ifdef VANTOR_MPIRUN_PATH
    {
      SCOPED_TRACE("under mpirun, --part mpi");
      temp_dir dir;
      std::vector<std::string> args;
      if (geteuid() == 0) args.push_back("--allow-run-as-root");
      args.insert(args.end(), {"--oversubscribe", "--bind-to", "none", "-np",
                               std::to_string(t.parts), gen});
      args.insert(args.end(), common.begin(), common.end());
      args.insert(args.end(), {"--part", "mpi"});
      run_result r = run_program(VANTOR_MPIRUN_PATH, args, dir.path);
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.err;
      expect_whole_set(dir);
    }
#endif
  }
}

// The elements [first, first + count) of a .matrix file.
std::vector<float> file_elements(const std::string& path, uint64_t first,
                                 uint64_t count) {
  std::vector<float> v(count);
  const int fd = open(path.c_str(), O_RDONLY);
  const ssize_t want = ssize_t(count * sizeof(float));
  const bool ok = fd >= 0 && pread(fd, v.data(), size_t(want),
                                   off_t(8 + first * sizeof(float))) == want;
  if (fd >= 0) close(fd);
  if (!ok) ADD_FAILURE() << "cannot read " << count << " elements of " << path;
  return v;
}

// Matrices larger than the address space the run may map (1 GiB): A of
// more than 2^31 elements, (2^25 + 1) x 64 (8 GiB); B of 2 GiB; C of 1 GiB.
// Thin shapes keep the files at most 8.1 GiB, one case at a time. C is
// checked against the plain product of A's rows and B's columns read back,
// at the corners, and across element 2^31 of A.
TEST(Gen, MatricesBeyondInt32AndMemoryAreStreamed) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot run under RLIMIT_AS";
  struct big_case {
    uint64_t rows, inner, cols;
    std::vector<std::pair<uint64_t, uint64_t>> points;  // (row, column) of C
  };
  const uint64_t a_rows = (uint64_t{1} << 25) + 1;
  const std::vector<big_case> cases = {
      {a_rows,
       64,
       1,
       {{0, 0}, {1, 0}, {a_rows - 3, 0}, {a_rows - 2, 0}, {a_rows - 1, 0}}},
      {1, 2, uint64_t{1} << 28, {{0, 0}, {0, 1}, {0, (uint64_t{1} << 28) - 1}}},
      {uint64_t{1} << 28, 1, 1, {{0, 0}, {(uint64_t{1} << 28) - 1, 0}}},
  };
  for (const big_case& t : cases) {
    const std::string shape = std::to_string(t.rows) + "x" +
                              std::to_string(t.inner) + "x" +
                              std::to_string(t.cols);
    SCOPED_TRACE("shape " + shape);
    temp_dir dir;
    const uint64_t bytes =
        4 * (t.rows * t.inner + t.inner * t.cols + t.rows * t.cols);
    std::error_code error;
    const auto space = std::filesystem::space(dir.path, error);
    if (error || space.available < bytes + (uint64_t{2} << 30))
      GTEST_SKIP() << "needs " << (bytes >> 30) + 3 << " GiB free in "
                   << dir.path;
    run_result r =
        run_limited("ulimit -v 1048576", gen,
                    {"2", "--shape", shape, "--seed", "5"}, dir.path, 600);
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string a = dir.file("a2.matrix"), b = dir.file("b2.matrix"),
                      c = dir.file("c2.matrix");
    const uint64_t sizes[3] = {t.rows * t.inner, t.inner * t.cols,
                               t.rows * t.cols};
    for (int m = 0; m < 3; ++m) {
      struct stat info;
      ASSERT_EQ(stat((m == 0 ? a : m == 1 ? b : c).c_str(), &info), 0);
      EXPECT_EQ(uint64_t(info.st_size), 8 + 4 * sizes[m]) << "matrix " << m;
    }
    // The first elements are those of every other shape.
    {
      temp_dir small;
      expect_quiet_success(run_program(
          gen, {"2", "--shape", "1x64x1", "--seed", "5"}, small.path));
      const uint64_t a_first = std::min<uint64_t>(64, sizes[0]);
      const uint64_t b_first = std::min<uint64_t>(64, sizes[1]);
      std::vector<float> small_a = read_matrix(small.file("a2.matrix")).v;
      std::vector<float> small_b = read_matrix(small.file("b2.matrix")).v;
      small_a.resize(a_first);
      small_b.resize(b_first);
      EXPECT_EQ(file_elements(a, 0, a_first), small_a);
      EXPECT_EQ(file_elements(b, 0, b_first), small_b);
    }
    for (const auto& [row, col] : t.points) {
      SCOPED_TRACE("C(" + std::to_string(row) + ", " + std::to_string(col) +
                   ")");
      const std::vector<float> a_row = file_elements(a, row * t.inner, t.inner);
      int64_t sum = 0;
      for (uint64_t k = 0; k < t.inner; ++k) {
        const float b_k = file_elements(b, k * t.cols + col, 1)[0];
        ASSERT_TRUE(a_row[k] == std::floor(a_row[k]) && a_row[k] >= -8 &&
                    a_row[k] <= 8);
        sum += int64_t(a_row[k]) * int64_t(b_k);
      }
      EXPECT_EQ(file_elements(c, row * t.cols + col, 1)[0], float(sum));
    }
  }
}

// Over many values, int mode uses all 17 integers about equally.
TEST(Gen, IntValuesCoverTheRange) {
  temp_dir dir;
  expect_quiet_success(run_program(
      gen, {"5", "--shape", "300x300x1", "--seed", "77"}, dir.path));
  const dense a = read_matrix(dir.file("a5.matrix"));
  int count[17] = {};
  for (float x : a.v) ++count[int(x) + 8];
  for (int v = 0; v < 17; ++v) {
    // 90000 / 17 = 5294 expected; five standard deviations is about 350.
    EXPECT_NEAR(count[v], 90000.0 / 17, 400) << "value " << v - 8;
  }
}

// float mode: A and B on [-1, 1) in steps of 2^-23, and C the double product
// rounded once: within half a unit in the last place of an independent
// double loop, plus the double loop's own error.
TEST(Gen, FloatProductIsTheDoubleProductRoundedOnce) {
  temp_dir dir;
  expect_quiet_success(run_program(
      gen, {"6", "--values", "float", "--shape", "13x300x11", "--seed", "9"},
      dir.path));
  const dense a = read_matrix(dir.file("a6.matrix"));
  const dense b = read_matrix(dir.file("b6.matrix"));
  const dense c = read_matrix(dir.file("c6.matrix"));
  ASSERT_EQ(a.rows, 13);
  ASSERT_EQ(a.cols, 300);
  ASSERT_EQ(b.cols, 11);
  ASSERT_EQ(c.rows, 13);
  ASSERT_EQ(c.cols, 11);
  bool any_negative = false, any_positive = false;
  for (const dense* m : {&a, &b})
    for (float x : m->v) {
      ASSERT_TRUE(x >= -1.0f && x < 1.0f) << x;
      ASSERT_EQ(std::ldexp(double(x), 23),
                std::floor(std::ldexp(double(x), 23)));
      any_negative |= x < 0;
      any_positive |= x > 0;
    }
  EXPECT_TRUE(any_negative && any_positive);

  int differ_from_rounded_loop = 0;
  for (int32_t i = 0; i < c.rows; ++i)
    for (int32_t j = 0; j < c.cols; ++j) {
      double sum = 0, magnitude = 0;
      for (int32_t k = 0; k < a.cols; ++k) {
        sum += double(a.at(i, k)) * double(b.at(k, j));
        magnitude += std::fabs(double(a.at(i, k)) * double(b.at(k, j)));
      }
      const double half_ulp =
          std::ldexp(1.0, std::ilogb(float(sum)) - 24);  // of float(sum)
      const double double_error = 2 * a.cols * std::ldexp(magnitude, -53);
      EXPECT_LE(std::fabs(double(c.at(i, j)) - sum), half_ulp + double_error)
          << "at " << i << ", " << j;
      differ_from_rounded_loop += c.at(i, j) != float(sum);
    }
  // A double result that rounds to another float than the loop's needs the
  // two to straddle a rounding boundary: at most one or two of 143.
  EXPECT_LE(differ_from_rounded_loop, 2);

  for (const program_path& p : benchmark_programs) {
    run_result r = run_program(p.path, {"6", "2", "8"}, dir.path);
    EXPECT_EQ(r.status, 0) << p.name << r.err;
    EXPECT_EQ(r.out.rfind("Check Result: ", 0), 0u) << p.name << r.out;
  }
}

// Above 2^17 int mode refuses the inner dimension; float mode takes it.
TEST(Gen, FloatModeTakesInnerDimensionsBeyondTheIntLimit) {
  temp_dir dir;
  expect_quiet_success(run_program(
      gen, {"2", "--shape", "2x131073x1", "--values", "float"}, dir.path));
  EXPECT_EQ(read_matrix(dir.file("a2.matrix")).cols, 131073);
}

std::vector<std::string> files_of(const temp_dir& dir, const std::string& n) {
  return {file_text(dir.file("a" + n + ".matrix")),
          file_text(dir.file("b" + n + ".matrix")),
          file_text(dir.file("c" + n + ".matrix"))};
}

// The same seed gives the same bytes, another seed other bytes, in both
// modes; the default seed is 1; --seed=S is --seed S.
TEST(Gen, SeedsFixTheBytes) {
  for (const char* values : {"int", "float"}) {
    SCOPED_TRACE(values);
    // 300 x 300 spans several runs of random values, so the cut between them
    // is covered too.
    const std::vector<std::string> base = {"5", "--values", values, "--shape",
                                           "300x300x20"};
    auto run_with = [&](std::vector<std::string> extra) {
      temp_dir dir;
      std::vector<std::string> args = base;
      args.insert(args.end(), extra.begin(), extra.end());
      expect_quiet_success(run_program(gen, args, dir.path));
      return files_of(dir, "5");
    };
    const auto first = run_with({"--seed", "12345"});
    EXPECT_EQ(first, run_with({"--seed", "12345"}));
    EXPECT_EQ(first, run_with({"--seed=12345"}));
    const auto other = run_with({"--seed", "12346"});
    EXPECT_NE(first[0], other[0]);
    EXPECT_NE(first[1], other[1]);
    EXPECT_NE(first[2], other[2]);
    EXPECT_EQ(run_with({}), run_with({"--seed", "1"}));
    const auto zero = run_with({"--seed", "0"});
    const auto top = run_with({"--seed", "18446744073709551615"});
    EXPECT_NE(zero[0], top[0]);
    // Options may come before N.
    temp_dir dir;
    expect_quiet_success(run_program(
        gen,
        {"--seed", "12345", "--shape", "300x300x20", "--values", values, "5"},
        dir.path));
    EXPECT_EQ(first, files_of(dir, "5"));
  }
}

// The bytes of a small case, fixed once: the same on every machine and in
// every later version, so old input folders stay valid.
TEST(Gen, KnownBytesForSeedOne) {
  temp_dir dir;
  expect_quiet_success(run_program(gen, {"2", "--shape", "2x3x2"}, dir.path));
  const dense a = read_matrix(dir.file("a2.matrix"));
  const dense b = read_matrix(dir.file("b2.matrix"));
  const dense c = read_matrix(dir.file("c2.matrix"));
  EXPECT_EQ(a.v, (std::vector<float>{-1, -3, -6, -6, -8, -2}));
  EXPECT_EQ(b.v, (std::vector<float>{-4, -5, -5, 7, -6, -3}));
  EXPECT_EQ(c.v, (std::vector<float>{55, 2, 76, -20}));

  expect_quiet_success(run_program(
      gen, {"2", "--shape", "2x3x2", "--values", "float"}, dir.path));
  const dense fa = read_matrix(dir.file("a2.matrix"));
  const dense fb = read_matrix(dir.file("b2.matrix"));
  const std::vector<uint32_t> a_bits = {0xbe27c398, 0xbeaf150c, 0xbf30374e,
                                        0xbf2e5ffa, 0xbf6b42ae, 0xbe901424};
  const std::vector<uint32_t> b_bits = {0xbeea85c0, 0xbf212ef2, 0xbf119892,
                                        0x3f4c1692, 0xbf2920b0, 0xbeb91510};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(float_bits(fa.v[i]), a_bits[i]) << "A element " << i;
    EXPECT_EQ(float_bits(fb.v[i]), b_bits[i]) << "B element " << i;
  }
}

TEST(Gen, DirOptionWritesIntoThatFolder) {
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
  expect_quiet_success(run_program(gen, {"4", "--dir", "in"}, dir.path));
  EXPECT_EQ(folder_entries(dir.file("in")), matrix_names("4"));
  EXPECT_EQ(folder_entries(dir.path), std::set<std::string>{"in"});
  expect_quiet_success(run_program(gen, {"--dir=" + dir.file("in"), "5"}, "/"));
  EXPECT_EQ(folder_entries(dir.file("in")).size(), 6u);
}

TEST(Gen, HelpGoesToStandardOutput) {
  temp_dir dir;
  for (const char* option : {"--help", "-h"}) {
    run_result r = run_program(gen, {option}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: vantor_gen N [--values int|float]", 0), 0u)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(folder_entries(dir.path).empty());
}

TEST(Gen, VerboseTimesThePhases) {
  temp_dir dir;
  run_result r = run_program(gen, {"16", "--verbose"}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vantor_gen: generate ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" product "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" write C "), std::string::npos) << r.err;
  EXPECT_EQ(folder_entries(dir.path), matrix_names("16"));
}

struct error_case {
  std::vector<std::string> args;
  int status;
  std::string message;
};

// Every bad argument: one line on standard error, nothing on standard output,
// a non-zero exit, and no file left in the folder.
TEST(Gen, BadArgumentsAreRefused) {
  temp_dir scratch;
  const std::string plain_file = scratch.file("plain");
  write_bytes(plain_file, {1, 2, 3});
  const std::string positive = "it must be a positive integer";
  const std::string shape = "it must be ROWSxINNERxCOLS";
  const std::vector<error_case> cases = {
      {{}, 2, "N is missing"},
      {{"0"}, 2, positive},
      {{"-3"}, 2, positive},
      {{"abc"}, 2, positive},
      {{"12x"}, 2, positive},
      {{"1.5"}, 2, positive},
      {{" 5"}, 2, positive},
      {{"+5"}, 2, positive},
      {{""}, 2, positive},
      {{"2147483648"}, 2, positive},
      {{"46341", "--values", "float"},
       2,
       "A would be 46341 x 46341, more than 2147483647 elements"},
      {{"4", "5"}, 2, "one N only"},
      {{"4", "--bogus"}, 2, "unknown option '--bogus'"},
      {{"4", "--values", "double"}, 2, "--values is 'double'"},
      {{"4", "--values"}, 2, "--values needs a value"},
      {{"4", "--seed"}, 2, "--seed needs a value"},
      {{"4", "--seed", "-1"}, 2, "--seed is '-1'"},
      {{"4", "--seed", "x"}, 2, "--seed is 'x'"},
      {{"4", "--seed", "18446744073709551616"}, 2, "--seed is"},
      {{"4", "--shape", "2x3"}, 2, shape},
      {{"4", "--shape", "2x3x4x5"}, 2, shape},
      {{"4", "--shape", "0x3x4"}, 2, shape},
      {{"4", "--shape", "2x-3x4"}, 2, shape},
      {{"4", "--shape", "2x3x"}, 2, shape},
      {{"4", "--shape", "2X3X4"}, 2, shape},
      {{"4", "--shape", "2x3x2147483648"}, 2, shape},
      {{"4", "--shape", "65536x32768x1", "--values", "float"},
       2,
       "A would be 65536 x 32768, more than 2147483647 elements"},
      {{"4", "--shape", "1x65536x32768", "--values", "float"},
       2,
       "B would be 65536 x 32768"},
      {{"4", "--panel", "0"}, 2, "--panel is '0'"},
      {{"4", "--panel", "x"}, 2, "--panel is 'x'"},
      {{"4", "--panel"}, 2, "--panel needs a value"},
      {{"4", "--part", "3/3"}, 2, "--part is '3/3'"},
      {{"4", "--part", "0/0"}, 2, "--part is '0/0'"},
      {{"4", "--part", "1"}, 2, "--part is '1'"},
      {{"4", "--part", "x/2"}, 2, "--part is 'x/2'"},
      {{"4", "--part", "mpi"}, 2, "or mpi under mpirun"},
      {{"4", "--part", "0/2", "--values", "float"},
       2,
       "--part needs int values"},
      {{"4", "--shape", "65536x1x32768", "--values", "float"},
       2,
       "C would be 65536 x 32768"},
      {{"4", "--shape", "1x131073x1"},
       2,
       "an inner dimension of 131073 is too large for exact int values"},
      {{"4", "--dir", "missing"},
       4,
       "cannot use folder 'missing': No such file or directory"},
      {{"4", "--dir", plain_file}, 4, "is not a folder"},
      {{"4", "--dir", ""}, 2, "--dir needs a folder"},
      {{"4", "--dir", "/proc"}, 4, "cannot create a file in '/proc'"},
  };
  for (const error_case& t : cases) {
    std::string trace;
    for (const auto& a : t.args) trace += "'" + a + "' ";
    SCOPED_TRACE(trace);
    temp_dir dir;
    run_result r = run_program(gen, t.args, dir.path);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, t.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vantor_gen: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_TRUE(folder_entries(dir.path).empty());
  }
}

TEST(Gen, UnwritableFolderIsRefused) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  temp_dir dir;
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
  run_result r = run_program(gen, {"4", "--dir", "locked"}, dir.path);
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("cannot create a file in 'locked'"), std::string::npos)
      << r.err;
  EXPECT_TRUE(folder_entries(dir.file("locked")).empty());
}

// Matrices beyond the memory there is: refused before anything is written.
TEST(Gen, ShapesBeyondMemoryAreRefused) {
  if (sanitized_build())
    GTEST_SKIP() << "sanitizer runtimes reserve terabytes of address space "
                    "and cannot start under RLIMIT_AS";
  temp_dir dir;
  // 3 x 20000^2 doubles, 9.6 GB, under a 2 GiB address-space limit.
  run_result r = run_program(gen, {"20000", "--values", "float"}, dir.path, 120,
                             nullptr, 2ull << 30);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("9156 MiB"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_TRUE(folder_entries(dir.path).empty());
}

// A write that fails half way (here: a file size limit of a few KB) leaves
// the older files as they were and no temporary behind; a run that succeeds
// replaces them.
TEST(Gen, FailedWritesLeaveOlderFilesAlone) {
  temp_dir dir;
  write_old_set(dir, "64");
  run_result r = run_program(
      "/bin/sh", {"-c", "ulimit -f 8 && exec \"$0\" 64", gen}, dir.path);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("cannot write '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_EQ(folder_entries(dir.path), matrix_names("64"));
  for (const auto& name : matrix_names("64"))
    EXPECT_EQ(file_text(dir.file(name)), "old") << name;

  expect_quiet_success(run_program(gen, {"64"}, dir.path));
  EXPECT_EQ(folder_entries(dir.path), matrix_names("64"));
  for (const auto& name : matrix_names("64"))
    EXPECT_EQ(file_text(dir.file(name)).size(), 8u + 4 * 64 * 64) << name;
}

// Starts the generator with `args`, standard output to /dev/null and standard
// error to `err_fd`, default signal dispositions.
pid_t start_gen(const std::vector<std::string>& args, int err_fd) {
  return start_program(gen, args, std::filesystem::current_path().string(),
                       run_options{}, -1, err_fd);
}

// Waits for the child, killing it after `seconds`; the wait status.
int wait_for(pid_t pid, double seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the generator did not end in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// Interrupted while it works, the generator removes its temporaries and ends
// by the signal; the older files stay.
TEST(Gen, InterruptedRunLeavesNoTemporaries) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    temp_dir dir;
    write_old_set(dir, "2500");
    pid_t pid = start_gen({"2500", "--values", "float", "--dir", dir.path}, -1);
    ASSERT_GT(pid, 0);
    // The temporaries are made before any work: wait for them, then stop it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (folder_entries(dir.path).size() < 6 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(folder_entries(dir.path).size(), 6u);
    kill(pid, signal_number);
    int status = wait_for(pid, 60);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(folder_entries(dir.path), matrix_names("2500"));
    for (const auto& name : matrix_names("2500"))
      EXPECT_EQ(file_text(dir.file(name)), "old") << name;
  }
}

// On a terminal a large run shows its phases on one line, rewritten in
// place; through a pipe (every other test here) it writes nothing.
TEST(Gen, ProgressLineOnlyOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  temp_dir dir;
  pid_t pid = start_gen({"1024", "--dir", dir.path}, slave);
  close(slave);
  int status = wait_for(pid, 120);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string shown;
  char buffer[4096];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, size_t(n));
  close(master);
  EXPECT_NE(shown.find("\rvantor_gen: generating A and B"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("computing the product"), std::string::npos) << shown;
  EXPECT_NE(shown.find("writing C"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_EQ(folder_entries(dir.path), matrix_names("1024"));
}

}  // namespace
