// SPDX-License-Identifier: BSD-3-Clause
// vantor_scalapack under mpirun on real files: the check against vantor_sse's
// where every product is exact, and within the rounding of a float product
// where none is, on 1, 2 and 4 ranks and every grid of 4, at widths that
// divide the extents and that do not; the usage text, the settings and the
// failures of one rank, each one line.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "mpi/mpi_runs.h"

namespace {

// The sum of a report's check line; NaN when there is none.
double check_of(const std::string& out) {
  const std::string head = "Check Result: ";
  if (out.rfind(head, 0) != 0) return std::nan("");
  return std::strtod(out.c_str() + head.size(), nullptr);
}

class Scalapack : public MpirunTest {
 protected:
  Scalapack() : MpirunTest(VANTOR_SCALAPACK_PATH, "vantor_scalapack") {}
};

// Rank counts and grids: the squarest of 1, 2 and 4 ranks, and 4 ranks in
// one grid row and in one grid column.
struct layout {
  int ranks;
  std::string grid;  // empty: VANTOR_GRID unset
};
const std::vector<layout> layouts = {{1, ""},    {2, ""},    {4, ""},
                                     {4, "1x4"}, {4, "4x1"}, {2, "2x1"}};

std::vector<std::string> grid_setting(const layout& l) {
  if (l.grid.empty()) return {};
  return {"VANTOR_GRID=" + l.grid};
}

std::string layout_name(const layout& l) {
  return std::to_string(l.ranks) + " ranks" +
         (l.grid.empty() ? "" : ", grid " + l.grid);
}

// Integer inputs whose products and sums are exact in any order, and a
// reference that is not their product: the check is vantor_sse's, digit for
// digit, however the library cuts the work. Widths that divide the extents
// and that do not, wider than a rank's share, and 0, 1 and 3 threads.
TEST_F(Scalapack, ExactProductsGiveVantorSsesCheckOnEveryGrid) {
  const std::vector<std::vector<int32_t>> shapes = {
      {64, 64, 64}, {45, 31, 27}, {130, 20, 10}};
  for (size_t s = 0; s < shapes.size(); ++s) {
    const std::string n = "s" + std::to_string(s);
    product_inputs in =
        integer_inputs(shapes[s][0], shapes[s][1], shapes[s][2]);
    in.c = integer_matrix(shapes[s][0], shapes[s][2], 9);
    write_inputs(dir, n, in);
  }
  const std::vector<std::vector<std::string>> runs = {
      {"s0", "3", "16"}, {"s0", "2", "7"},  {"s0", "0", "8"},  {"s1", "1", "8"},
      {"s1", "3", "5"},  {"s1", "2", "40"}, {"s2", "3", "100"}};
  for (const auto& args : runs) {
    const run_result sse = run_program(VANTOR_SSE_PATH, args, dir.path);
    ASSERT_EQ(sse.status, 0) << sse.err;
    for (const layout& l : layouts) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " on " +
                   layout_name(l));
      const run_result r = mpi(l.ranks, args, grid_setting(l));
      expect_report(r, first_line(sse.out));
    }
  }
}

// VANTOR_DIGEST=1: the digest line after the report. Exact products are
// vantor_sse's bits, so its digest is vantor_sse's on every grid and width;
// an element at a wrong place in C changes it.
TEST_F(Scalapack, DigestOfExactProductsIsVantorSsesOnEveryGrid) {
  product_inputs in = integer_inputs(45, 31, 27);
  in.c = integer_matrix(45, 27, 9);
  write_inputs(dir, "d", in);
  ASSERT_EQ(setenv("VANTOR_DIGEST", "1", 1), 0);
  for (const char* width : {"8", "5", "40"}) {
    const run_result sse =
        run_program(VANTOR_SSE_PATH, {"d", "2", width}, dir.path);
    ASSERT_EQ(sse.status, 0) << sse.err;
    const std::string digest = sse.out.substr(sse.out.find("Digest: "));
    ASSERT_EQ(digest.size(), 25u) << sse.out;
    for (const layout& l : layouts) {
      SCOPED_TRACE(std::string("width ") + width + " on " + layout_name(l));
      const run_result r = mpi(l.ranks, {"d", "2", width}, grid_setting(l));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(first_line(r.out), first_line(sse.out));
      ASSERT_NE(r.out.find("Digest: "), std::string::npos) << r.out;
      EXPECT_EQ(r.out.substr(r.out.find("Digest: ")), digest);
    }
  }
  unsetenv("VANTOR_DIGEST");
  // Without the variable, no digest line.
  const run_result r = mpi(2, {"d", "2", "8"});
  EXPECT_EQ(r.out.find("Digest"), std::string::npos) << r.out;
}

// Float inputs of mixed magnitude and the product in double, rounded once:
// every element of a float product of depth k is within gamma_k =
// k u / (1 - k u) of (|A| |B|)_ij, u = 2^-24, and the reference within u of
// the exact product, so the check is at most the sum of the two bounds,
// whatever the order of the library's sums; a misplaced block or panel is
// off by whole products.
TEST_F(Scalapack, FloatProductsWithinTheRoundingOfAFloatProduct) {
  const int32_t rows = 70, inner = 90, cols = 50;
  const dense a = rounding_matrix(rows, inner, 3);
  const dense b = rounding_matrix(inner, cols, 4);
  dense r(rows, cols);
  double bound = 0.0, size = 0.0;
  const double u = std::ldexp(1.0, -24);
  const double gamma = inner * u / (1.0 - inner * u);
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t j = 0; j < cols; ++j) {
      double exact = 0.0, magnitude = 0.0;
      for (int32_t k = 0; k < inner; ++k) {
        exact += double(a.at(i, k)) * double(b.at(k, j));
        magnitude += std::fabs(double(a.at(i, k)) * double(b.at(k, j)));
      }
      r.at(i, j) = float(exact);
      bound += gamma * magnitude + u * std::fabs(exact);
      size += std::fabs(exact);
    }
  write_matrix_file(dir.file("af.matrix"), a);
  write_matrix_file(dir.file("bf.matrix"), b);
  write_matrix_file(dir.file("cf.matrix"), r);
  // The bound is a small part of the product: a block of it missing or
  // misplaced is far above it.
  ASSERT_LT(bound * 1000, size);
  for (const char* width : {"16", "13", "90"})
    for (const layout& l : layouts) {
      SCOPED_TRACE(std::string("width ") + width + " on " + layout_name(l));
      const run_result run_ = mpi(l.ranks, {"f", "2", width}, grid_setting(l));
      ASSERT_EQ(run_.status, 0) << run_.err;
      const double check = check_of(run_.out);
      ASSERT_FALSE(std::isnan(check)) << run_.out;
      // The report rounds to one decimal.
      EXPECT_LE(check, bound + 0.05) << run_.out;
    }
}

// Parts above one read call (2^22 elements): several collective calls, and
// on grid 2x1 with width 2048 rank 0 needs two where rank 1 needs one.
// vantor_gen's integer inputs, whose product is exact: the check is 0. Also
// with Open MPI's collective reads (fcoll vulcan, where every rank takes part
// in each call), which hang when the ranks' calls do not pair up.
TEST_F(Scalapack, PartsReadInSeveralCallsOnEveryRank) {
  const run_result gen =
      run_program(VANTOR_GEN_PATH, {"2900", "--dir", dir.path}, dir.path);
  ASSERT_EQ(gen.status, 0) << gen.err;
  for (const layout& l : std::vector<layout>{{1, ""}, {2, "2x1"}, {2, "1x2"}}) {
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(layout_name(l) + ", " + threads + " threads");
      expect_report(mpi(l.ranks, {"2900", threads, "2048"}, grid_setting(l)),
                    "Check Result: 0.0\n");
    }
  }
  expect_report(mpi(2, {"2900", "2", "2048"},
                    {"VANTOR_GRID=2x1", "OMPI_MCA_fcoll=vulcan"}),
                "Check Result: 0.0\n");
}

TEST_F(Scalapack, GridsThatDoNotCoverTheRanksAreRefused) {
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  for (const std::string grid :
       {"3x1", "2x1", "4", "x4", "2x2x1", "0x4", "-2x-2", "", "1x4y"}) {
    SCOPED_TRACE("VANTOR_GRID=\"" + grid + "\"");
    expect_one_line(
        mpi(4, {"64", "2", "8"}, {"VANTOR_GRID=" + grid}), exit_bad_arguments,
        "vantor_scalapack: rank 0: VANTOR_GRID is \"" + grid + "\"");
  }
  expect_one_line(mpi(2, {"64", "2", "8"}, {"VANTOR_MPI_TIMEOUT=soon"}),
                  exit_bad_arguments, "vantor_scalapack: rank 0: ");
}

TEST_F(Scalapack, UsageArgumentsAndInputsOneLineFromTheFailingRank) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"64", "1"}, {"64", "1", "4", "x"}}) {
    const run_result r = mpi(2, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    EXPECT_EQ(r.err, "");
  }
  write_inputs(dir, "64", integer_inputs(64, 64, 64));
  expect_one_line(mpi(2, {"64", "-1", "8"}), exit_bad_arguments,
                  "vantor_scalapack: rank 0: thread_num is -1");
  expect_one_line(mpi(2, {"64", "1", "0"}), exit_bad_arguments,
                  "rank 0: each_block_width is 0");
  const product_inputs in = integer_inputs(20, 12, 9);
  write_matrix_file(dir.file("aS.matrix"), in.a);
  write_matrix_file(dir.file("bS.matrix"), in.a);
  write_matrix_file(dir.file("cS.matrix"), in.c);
  expect_one_line(mpi(2, {"S", "2", "4"}), exit_shape_mismatch,
                  "rank 0: the matrices do not fit together");
  // Files missing on rank 2 of 4 only.
  temp_dir other;
  expect_one_line(mpi(4, {"64", "2", "8"}, {}, wrapper(2, other.path)),
                  exit_bad_input,
                  "vantor_scalapack: rank 2: a64.matrix: cannot open");
  // A reference cut short on rank 3: its header no longer fits its size.
  write_inputs(other, "64", integer_inputs(64, 64, 64));
  std::vector<unsigned char> bytes = matrix_bytes(integer_matrix(64, 64, 2));
  bytes.resize(bytes.size() - 4);
  write_bytes(other.file("c64.matrix"), bytes);
  expect_one_line(mpi(4, {"64", "2", "8"}, {}, wrapper(3, other.path)),
                  exit_bad_input, "rank 3: c64.matrix: the header gives");
  // A copy of the inputs on rank 1 (of 2, then of 4) whose B differs in one
  // element: each rank reads a partner's part too, and the copies disagree.
  temp_dir copy;
  const product_inputs same = integer_inputs(64, 64, 64);
  write_inputs(dir, "64", same);
  write_inputs(copy, "64", same);
  dense b = same.b;
  b.at(20, 13) += 1.0f;  // in rank 1's part on grids 1x2 and 2x2
  write_matrix_file(copy.file("b64.matrix"), b);
  for (int ranks : {2, 4})
    expect_one_line(mpi(ranks, {"64", "2", "8"}, {}, wrapper(1, copy.path)),
                    exit_bad_input,
                    "rank 0: b64.matrix: rank 1 and rank 0 read different "
                    "bytes in rank 1's part");
  // The same copy everywhere but on rank 1's folder: the same bytes, a run.
  write_matrix_file(copy.file("b64.matrix"), same.b);
  expect_report(mpi(2, {"64", "2", "8"}, {}, wrapper(1, copy.path)),
                "Check Result: 0.0\n");
  // The report onto a full device.
  expect_one_line(
      mpi(2, {"64", "2", "8"}, {}, VANTOR_SCALAPACK_PATH, "/dev/full"),
      exit_output_failed, "rank 0: cannot write the report");
}

// A part of a rank's beyond the library's 32-bit local indexing: refused
// before anything is allocated or read, on every rank alike (sparse files:
// only their headers hold data).
TEST_F(Scalapack, PartsBeyondThirtyTwoBitLocalIndexingAreRefused) {
  const int32_t n = 65536;  // n * n / 2 > 2^31 - 1
  for (char m : {'a', 'b', 'c'}) {
    const std::string path = dir.file(std::string(1, m) + "big.matrix");
    write_bytes(path, header_bytes(n, n));
    ASSERT_EQ(truncate(path.c_str(), 8 + 4 * int64_t{n} * n), 0);
  }
  expect_one_line(mpi(1, {"big", "1", "64"}), exit_no_resources,
                  "rank 0: rank 0's part of A is 65536 x 65536 elements, "
                  "more than the 32-bit indices");
  expect_one_line(mpi(2, {"big", "1", "64"}, {"VANTOR_GRID=2x1"}),
                  exit_no_resources, "rank 0: rank 0's part of A is");
}

}  // namespace
