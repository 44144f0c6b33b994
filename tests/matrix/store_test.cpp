// SPDX-License-Identifier: BSD-3-Clause
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <string>

#include "matrix/block_matrix.h"
#include "support/matrices.h"
#include "support/matrix_files.h"

namespace {

// Checks how matrices are split into blocks of at most E x E elements, how they are read from
// memory or files, and how two of them are compared. Most tests build a dense matrix, turn it into
// blocks through to_blocked, the parser or the file loader, and compare elements or bits with the
// dense original. Refused input must give bad_input and a message with the reason. File loading is
// tested in one call and as two steps, where open_matrix_file checks the header and
// load_matrix_file then reads the elements and closes the descriptor. Each block matrix obtained
// is released with free_block_matrix.
block_matrix* parse(const std::vector<unsigned char>& bytes, int32_t E,
                    store_status* status, std::string* message) {
  byte_source source = memory_source(bytes.data(), bytes.size());
  block_matrix* m = nullptr;
  *status = parse_block_matrix(&source, E, 0, &m, message);
  return m;
}

// Expected split of one shape. The last block in each direction holds the remainder: width 10
// under E 4 gives column widths 4, 4, 2, and height 7 gives row heights 4, 3.
struct extent_case {
  int32_t width, height, E;
  std::vector<int32_t> col_widths, row_heights;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe a failing
// parameter, which it would otherwise print as raw bytes.
void PrintTo(const extent_case& t, std::ostream* os) {
  *os << t.height << " x " << t.width << ", E " << t.E;
}

class ExtentTest : public ::testing::TestWithParam<extent_case> {};

TEST_P(ExtentTest, BlockGridAndExtents) {
  const extent_case& t = GetParam();
  block_matrix* m = to_blocked(integer_matrix(t.height, t.width, 1), t.E);
  // These two must be ASSERTs: the loop below takes its bounds from the matrix and indexes the
  // expected vectors with them.
  ASSERT_EQ(m->block_col_num, int32_t(t.col_widths.size()));
  ASSERT_EQ(m->block_row_num, int32_t(t.row_heights.size()));
  for (int32_t i = 0; i < m->block_row_num; ++i)
    for (int32_t j = 0; j < m->block_col_num; ++j) {
      const matrix_block& b = m->blocks[i * m->block_col_num + j];
      EXPECT_EQ(b.width, t.col_widths[j]) << "block " << i << "," << j;
      EXPECT_EQ(b.height, t.row_heights[i]) << "block " << i << "," << j;
    }
  free_block_matrix(m);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ExtentTest,
    ::testing::Values(extent_case{10, 7, 4, {4, 4, 2}, {4, 3}},
                      extent_case{9, 1, 4, {4, 4, 1}, {1}},
                      extent_case{8, 12, 4, {4, 4}, {4, 4, 4}},
                      extent_case{5, 3, 64, {5}, {3}},
                      extent_case{3, 2, 1, {1, 1, 1}, {1, 1}},
                      extent_case{4, 1, 4, {4}, {1}}),
    [](const ::testing::TestParamInfo<extent_case>& info) {
      // Test names may hold only letters, digits and underscores and must be unique within the
      // suite, so the name is built from height, width and E, as in 7x10_E4.
      const extent_case& t = info.param;
      return std::to_string(t.height) + "x" + std::to_string(t.width) + "_E" +
             std::to_string(t.E);
    });

// Element (r, c) sits at (r % E) * block width + c % E of block
// (r / E) * block_col_num + c / E, and one file gives the same matrix under
// every E.
TEST(Store, AddressingAndLoaderReadsUnderEveryWidth) {
  const dense m = rounding_matrix(7, 10, 3);
  // The widths run from one element per block, through remainders, the exact height 7 and the
  // exact width 10, to values that put the whole matrix in one block.
  for (int32_t E : {1, 2, 3, 4, 7, 10, 11, 1000}) {
    block_matrix* b = to_blocked(m, E);
    for (int32_t r = 0; r < m.rows; ++r)
      for (int32_t c = 0; c < m.cols; ++c) {
        // The stride is the block's own width, not E. Under E 4, column 9 falls in the third block
        // column, which is 2 wide, so its rows lie 2 elements apart.
        const matrix_block& blk = b->blocks[(r / E) * b->block_col_num + c / E];
        ASSERT_EQ(float_bits(blk.data[(r % E) * blk.width + c % E]),
                  float_bits(m.at(r, c)))
            << "E " << E << " at " << r << "," << c;
      }
    free_block_matrix(b);
  }
  // File row 5 of a 10-wide matrix under E 4 lands in row 1 of blocks 3, 4, 5.
  block_matrix* b = to_blocked(m, 4);
  for (int32_t c = 0; c < 10; ++c) {
    const matrix_block& blk = b->blocks[3 + c / 4];
    EXPECT_EQ(blk.data[1 * blk.width + c % 4], m.at(5, c));
  }
  free_block_matrix(b);
}

TEST(Store, EmptyAndDegenerateFiles) {
  store_status status;
  std::string message;
  // A stream of no bytes at all is a valid 0 x 0 matrix, unlike one of 1 to 7 bytes, which is
  // refused as a partial header.
  block_matrix* m = parse({}, 4, &status, &message);
  ASSERT_EQ(status, store_status::ok);
  EXPECT_EQ(m->width, 0);
  EXPECT_EQ(m->height, 0);
  EXPECT_EQ(m->block_col_num, 0);
  EXPECT_EQ(m->block_row_num, 0);
  EXPECT_EQ(sum_abs_diff(m, m), 0.0);
  free_block_matrix(m);

  // Width 0, height 3: no block columns, no element read; a huge height with
  // no columns costs nothing.
  for (int32_t height : {3, INT32_MAX}) {
    m = parse(header_bytes(0, height, 0), 4, &status, &message);
    ASSERT_EQ(status, store_status::ok) << message;
    EXPECT_EQ(m->block_col_num, 0);
    EXPECT_EQ(sum_abs_diff(m, m), 0.0);
    free_block_matrix(m);
  }

  // Bytes after the last element are ignored.
  dense d = rounding_matrix(3, 5, 9);
  std::vector<unsigned char> bytes = matrix_bytes(d);
  // Seven bytes are not a whole number of floats, so the parser may not insist that the rest of
  // the stream divides into elements.
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7});
  m = parse(bytes, 2, &status, &message);
  ASSERT_EQ(status, store_status::ok);
  std::string why;
  EXPECT_TRUE(same_bits(d, to_dense(m), &why)) << why;
  free_block_matrix(m);
}

struct bad_case {
  const char* name;
  std::vector<unsigned char> bytes;
  int32_t E;
  const char* message_part;
};

// Every case fails on the header, the stream length or the block width. The pointer must stay
// null, so there is nothing to free after a refusal.
TEST(Store, MalformedStreamsAreRefusedBeforeAllocating) {
  std::vector<bad_case> cases;
  for (size_t n = 1; n <= 7; ++n)
    cases.push_back({"partial header", std::vector<unsigned char>(n, 1), 4,
                     "less than its 8-byte header"});
  cases.push_back({"negative width", header_bytes(-1, 2, 0), 4, "negative"});
  cases.push_back(
      {"negative height", header_bytes(2, INT32_MIN, 0), 4, "negative"});
  // The third argument counts the elements that follow the header: 3 x 2 needs 8 + 24 = 32 bytes,
  // and five elements give only 28.
  cases.push_back(
      {"short by one element", header_bytes(3, 2, 5), 2, "holds 28 bytes"});
  cases.push_back({"lying header", header_bytes(1 << 30, 1 << 30, 4), 64,
                   "holds 24 bytes"});
  // The size this header asks for, 4 * (2^31 - 1)^2 + 8 bytes, still fits an unsigned 64-bit
  // integer but not a signed one, so the length check must not wrap.
  cases.push_back({"largest header", header_bytes(INT32_MAX, INT32_MAX, 0), 1,
                   "but the file holds 8"});
  cases.push_back({"block width 0", header_bytes(1, 1, 1), 0, "below 1"});
  for (const bad_case& t : cases) {
    store_status status;
    std::string message;
    block_matrix* m = parse(t.bytes, t.E, &status, &message);
    EXPECT_EQ(status, store_status::bad_input) << t.name;
    EXPECT_EQ(m, nullptr) << t.name;
    EXPECT_NE(message.find(t.message_part), std::string::npos)
        << t.name << ": " << message;
  }
}

TEST(Store, SizesBeyondInt32IndexingAreRefused) {
  block_matrix* m = nullptr;
  std::string message;
  // One block of 50000 x 50000 elements, and 2^32 blocks of one element.
  EXPECT_EQ(new_zero_block_matrix(50000, 50000, 50000, 0, &m, &message),
            store_status::bad_input);
  // 50000 x 50000 is 2.5 * 10^9 elements, above the int32 limit of 2147483647. Here each block is
  // tiny and it is the block count that exceeds it.
  EXPECT_EQ(new_zero_block_matrix(1 << 16, 1 << 16, 1, 0, &m, &message),
            store_status::bad_input);
  EXPECT_NE(message.find("32-bit"), std::string::npos) << message;
  EXPECT_EQ(m, nullptr);
}

TEST(Store, ZeroMatrixAndDifferenceSum) {
  block_matrix* z = nullptr;
  std::string message;
  ASSERT_EQ(new_zero_block_matrix(10, 7, 4, 32, &z, &message),
            store_status::ok);
  for (int32_t b = 0; b < z->block_row_num * z->block_col_num; ++b) {
    // The requested alignment holds for every block's data, not just for the first block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z->blocks[b].data) % 32, 0u);
    for (int32_t e = 0; e < z->blocks[b].width * z->blocks[b].height; ++e)
      ASSERT_EQ(float_bits(z->blocks[b].data[e]), 0u);
  }
  // Against a reference the sum is that of |R|, in block order.
  dense r = rounding_matrix(7, 10, 4);
  block_matrix* rb = to_blocked(r, 4);
  // Exact equality of the doubles is possible only because both sides add the terms in the same
  // block order.
  EXPECT_EQ(sum_abs_diff(z, rb), blocked_abs_diff(dense(7, 10), r, 4));
  EXPECT_EQ(sum_abs_diff(rb, rb), 0.0);
  free_block_matrix(z);
  free_block_matrix(rb);
}

// Block order is not row-major order, and the double sum shows it:
// 2 x 4 under E 2 adds (1,0) and (1,1) before (0,2).
TEST(Store, DifferenceSumFollowsBlockOrder) {
  dense c(2, 4);
  c.at(1, 0) = 1;
  c.at(1, 1) = 1;
  // Doubles at 2^53 and above are 2 apart, so adding 1 to 2^53 is lost, while a 2 gathered
  // beforehand is kept.
  c.at(0, 2) = 9007199254740992.0f;  // 2^53
  block_matrix* cb = to_blocked(c, 2);
  block_matrix* zero = to_blocked(dense(2, 4), 2);
  EXPECT_EQ(sum_abs_diff(cb, zero), 9007199254740994.0);  // 1 + 1 + 2^53
  block_matrix* cb1 = to_blocked(c, 4);                   // row-major order
  // Under E 4 the whole matrix is one block, so 2^53 comes first and both ones vanish.
  block_matrix* zero1 = to_blocked(dense(2, 4), 4);
  EXPECT_EQ(sum_abs_diff(cb1, zero1), 9007199254740992.0);
  // A NaN on either side makes the sum NaN.
  c.at(1, 3) = NAN;
  block_matrix* nan_block = to_blocked(c, 2);
  EXPECT_TRUE(std::isnan(sum_abs_diff(nan_block, zero)));
  EXPECT_TRUE(std::isnan(sum_abs_diff(zero, nan_block)));
  for (block_matrix* m : {cb, zero, cb1, zero1, nan_block})
    free_block_matrix(m);
}

TEST(Store, LoadFromFiles) {
  temp_dir dir;
  dense d = rounding_matrix(5, 6, 2);
  write_matrix_file(dir.file("m.matrix"), d);
  block_matrix* m = nullptr;
  std::string message;
  ASSERT_EQ(
      load_block_matrix(dir.file("m.matrix").c_str(), 4, 32, &m, &message),
      store_status::ok);
  std::string why;
  EXPECT_TRUE(same_bits(d, to_dense(m), &why)) << why;
  free_block_matrix(m);

  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);  // no writer: no wait
  // The link leads to a character device that never ends; the expected reason shows that the check
  // applies to the target of the link, not to the link itself.
  ASSERT_EQ(symlink("/dev/zero", dir.file("zero").c_str()), 0);
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"missing", "No such file or directory"},
      {"folder", "is a directory"},
      {"fifo", "not a regular file"},
      {"zero", "not a regular file"}};
  for (const auto& [name, reason] : cases) {
    std::string path = dir.file(name);
    EXPECT_EQ(load_block_matrix(path.c_str(), 4, 0, &m, &message),
              store_status::bad_input)
        << name;
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the path.
    EXPECT_EQ(message.rfind(path + ": cannot open", 0), 0u) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
  }
}

// The opener checks a file's header as the parser checks a stream, reads no
// element, and the load from it gives the loader's matrix: every header the
// parser refuses is refused with the same reason after the path.
TEST(Store, OpenerSharesTheParsersHeaderCheck) {
  temp_dir dir;
  const dense d = rounding_matrix(3, 5, 4);
  struct header_case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  const std::vector<header_case> cases = {
      {"empty", {}},
      {"three bytes", {1, 2, 3}},
      {"negative", header_bytes(-1, 2)},
      {"short of elements", header_bytes(3, 2, 5)},
      {"whole", matrix_bytes(d)},
      {"bytes after the elements", header_bytes(2, 1, 7)},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("m.matrix");
    write_bytes(path, c.bytes);
    store_status parsed = store_status::ok;
    std::string parse_message;
    // The parser's result on the same bytes serves as the expectation for the opener, in status,
    // message and extents alike.
    block_matrix* expected = parse(c.bytes, 2, &parsed, &parse_message);
    matrix_file file;
    std::string message;
    const store_status opened = open_matrix_file(path.c_str(), &file, &message);
    EXPECT_EQ(opened, parsed);
    EXPECT_EQ(file.path, path);
    if (parsed != store_status::ok) {
      EXPECT_EQ(message, path + ": " + parse_message);
      // After a refusal no descriptor is left for the caller to close.
      EXPECT_EQ(file.fd, -1);
      // The parser returned no matrix here, so the comparisons below would dereference null.
      continue;
    }
    ASSERT_GE(file.fd, 0);
    EXPECT_EQ(file.width, expected->width);
    EXPECT_EQ(file.height, expected->height);
    // This is the real length of the file, not the one its header implies: the last case needs 16
    // bytes but has 36.
    EXPECT_EQ(file.size, c.bytes.size());
    // Positioned just after the header: nothing beyond it was read.
    EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), c.bytes.empty() ? 0 : 8);
    block_matrix* loaded = nullptr;
    ASSERT_EQ(load_matrix_file(&file, 2, 32, &loaded, &message),
              store_status::ok)
        << message;
    // Loading ends the use of the opened file: the descriptor is reset, so the caller must not
    // close it again.
    EXPECT_EQ(file.fd, -1);
    std::string why;
    EXPECT_TRUE(same_bits(to_dense(expected), to_dense(loaded), &why)) << why;
    free_block_matrix(loaded);
    free_block_matrix(expected);
  }
}

// Files whose size is not what they hold: those of /proc give 0 bytes
// whatever they hold, those of /sys a page. Each is refused with the reason
// after the path, never taken as the empty 0 x 0 matrix; a file that is
// empty still is one.
TEST(Store, FilesWhoseSizeIsNotTheirContentAreRefused) {
  struct size_case {
    const char* target;
    const char* reason;
  };
  const size_case cases[] = {
      {"/proc/version", "its size is given as 0 bytes but it holds data"},
      {"/proc/self/status", "its size is given as 0 bytes but it holds data"},
      {"/proc/self/cmdline", "its size is given as 0 bytes but it holds data"},
      {"/sys/devices/system/cpu/online", "though its size is given as"},
  };
  temp_dir dir;
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.target);
    if (access(c.target, R_OK) != 0) continue;  // no such file here
    const std::string path = dir.file("m.matrix");
    unlink(path.c_str());
    ASSERT_EQ(symlink(c.target, path.c_str()), 0);
    matrix_file file;
    std::string message;
    EXPECT_EQ(open_matrix_file(path.c_str(), &file, &message),
              store_status::bad_input);
    EXPECT_EQ(file.fd, -1);
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    block_matrix* m = nullptr;
    EXPECT_EQ(load_block_matrix(path.c_str(), 4, 0, &m, &message),
              store_status::bad_input);
    EXPECT_EQ(m, nullptr);
  }
  const std::string empty = dir.file("empty.matrix");
  write_bytes(empty, {});
  block_matrix* m = nullptr;
  std::string message;
  ASSERT_EQ(load_block_matrix(empty.c_str(), 4, 0, &m, &message),
            store_status::ok)
      << message;
  EXPECT_EQ(m->width, 0);
  EXPECT_EQ(m->height, 0);
  free_block_matrix(m);
}

// A file that shrinks between its opening and its load is a read failure
// that names the file, and the file is closed.
TEST(Store, LoadOfAFileThatShrankIsRefused) {
  temp_dir dir;
  const std::string path = dir.file("m.matrix");
  write_matrix_file(path, rounding_matrix(4, 4, 1));
  matrix_file file;
  std::string message;
  ASSERT_EQ(open_matrix_file(path.c_str(), &file, &message), store_status::ok);
  // Keeps the header and 6 of the 16 elements: row 0 is whole and row 1 has two of its four, so
  // reading stops at row 1. The opener has already accepted the full length, so only the read
  // itself can notice.
  ASSERT_EQ(truncate(path.c_str(), 8 + 4 * 6), 0);
  block_matrix* m = nullptr;
  EXPECT_EQ(load_matrix_file(&file, 3, 0, &m, &message),
            store_status::bad_input);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(file.fd, -1);
  // The row in the message is a row of the file, not of a block.
  EXPECT_EQ(message,
            path + ": the file ended or failed while reading row 1 of 4");
}

}  // namespace
