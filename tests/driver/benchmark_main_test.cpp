// SPDX-License-Identifier: BSD-3-Clause
// benchmark_main<policy> in this process, bound to probe policies that record
// what the driver hands their kernel: every block on the policy's alignment,
// a workspace of the policy's size on a 64-byte boundary for each worker (and
// none when the policy asks for none), the preparation once before any file
// is read, and a refusal ending the run with status 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "kernel_reference/reference_kernel.h"
#include "support/matrices.h"
#include "support/matrix_files.h"

namespace {

// What a probe saw; one record per probe type.
struct probe_record {
  std::atomic<int> prepared{0};
  std::atomic<int> calls{0};
  std::atomic<uintptr_t> block_bits{0};      // OR of every block's address
  std::atomic<uintptr_t> workspace_bits{0};  // OR of every workspace address
  std::atomic<int> null_workspaces{0};
  int32_t edge_asked = -1;
};

// The single-precision reference kernel under a policy with the given
// alignment and workspace (bytes_per_edge * edge), refusing when `refuse`.
template <size_t alignment, size_t bytes_per_edge, bool refuse = false>
struct probe_kernel {
  static probe_record record;
  static constexpr size_t block_alignment = alignment;
  static const char* prepare() {
    ++record.prepared;
    return refuse ? "the probe refuses" : nullptr;
  }
  static size_t workspace_bytes(int32_t edge) {
    record.edge_asked = edge;
    return bytes_per_edge * size_t(edge > 0 ? edge : 0);
  }
  static void multiply(const matrix_block* a, const matrix_block* b,
                       matrix_block* c, void* workspace) {
    ++record.calls;
    for (const matrix_block* m : {a, b, static_cast<const matrix_block*>(c)})
      record.block_bits |= reinterpret_cast<uintptr_t>(m->data);
    if (workspace == nullptr) {
      ++record.null_workspaces;
    } else {
      record.workspace_bits |= reinterpret_cast<uintptr_t>(workspace);
      // The whole workspace may be written.
      static_cast<char*>(workspace)[bytes_per_edge * record.edge_asked - 1] = 1;
    }
    reference_single_block(a, b, c);
  }
};
template <size_t alignment, size_t bytes_per_edge, bool refuse>
probe_record probe_kernel<alignment, bytes_per_edge, refuse>::record;

// Runs benchmark_main<kernel> on `args` in `dir`, as the program would.
template <class kernel>
int run_in(const temp_dir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "probe");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  char* back = getcwd(nullptr, 0);
  EXPECT_EQ(chdir(dir.path.c_str()), 0);
  const int status = benchmark_main<kernel>(int(args.size()), argv.data());
  EXPECT_EQ(chdir(back), 0);
  free(back);
  return status;
}

// 20 x 20 in blocks of 3: 49 blocks per matrix, so that blocks on a boundary
// by chance alone would not pass.
void write_probe_inputs(const temp_dir& dir) {
  const dense a = rounding_matrix(20, 20, 1), b = rounding_matrix(20, 20, 2);
  write_inputs(dir, "20", product_inputs{a, b, reference_single(a, b)});
}

TEST(BenchmarkMain, BlocksOnThePolicysAlignmentAndAWorkspacePerWorker) {
  temp_dir dir;
  write_probe_inputs(dir);
  using kernel = probe_kernel<64, 40>;
  ASSERT_EQ(run_in<kernel>(dir, {"20", "3", "3"}), exit_ok);
  const probe_record& r = kernel::record;
  EXPECT_EQ(r.prepared, 1);
  EXPECT_EQ(r.calls, 7 * 7 * 7);
  EXPECT_EQ(r.block_bits % 64, 0u);
  EXPECT_EQ(r.edge_asked, 3);
  EXPECT_EQ(r.null_workspaces, 0);
  EXPECT_EQ(r.workspace_bits % 64, 0u);
}

TEST(BenchmarkMain, NoWorkspaceWhenThePolicyAsksForNone) {
  temp_dir dir;
  write_probe_inputs(dir);
  using kernel = probe_kernel<32, 0>;
  ASSERT_EQ(run_in<kernel>(dir, {"20", "2", "3"}), exit_ok);
  const probe_record& r = kernel::record;
  EXPECT_EQ(r.prepared, 1);
  EXPECT_EQ(r.block_bits % 32, 0u);
  EXPECT_EQ(r.null_workspaces, 7 * 7 * 7);
}

// Refused before any file is read: status 2 in a folder without inputs.
TEST(BenchmarkMain, ARefusalEndsTheRunBeforeTheLoads) {
  temp_dir dir;
  using kernel = probe_kernel<0, 0, true>;
  EXPECT_EQ(run_in<kernel>(dir, {"20", "2", "3"}), exit_bad_arguments);
  EXPECT_EQ(kernel::record.prepared, 1);
  EXPECT_EQ(kernel::record.calls, 0);
}

}  // namespace
