// SPDX-License-Identifier: BSD-3-Clause
// The contract of worker/block_kernel.h, one table for every kernel of the
// build and every path of the micro kernel: on single block triples of every
// extent up to two of the kernel's tiles plus one, each block in guarded
// memory (any access outside it faults) and the workspace too, C must equal
// what the reference kernel of the kernel's arithmetic (kernel_reference/)
// gives on the same old C, bit for bit. A path this processor or its
// operating system lacks is skipped with one line saying which.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "kernel_reference/reference_kernel.h"
#include "kernel_scalar/scalar_block_kernel.h"
#include "kernel_sse/sse_tile_kernel.h"
#include "support/guarded_memory.h"
#include "support/matrices.h"

namespace {

enum class arithmetic { single, split };

struct contract_case {
  std::string name;
  arithmetic kind;
  int32_t tile_rows, tile_cols;  // the kernel's register or tile block
  size_t alignment;              // its policy's block_alignment
  // Empty when this host runs it, else why not.
  std::string (*missing)(const contract_case&);
  size_t (*workspace_bytes)(const contract_case&, int32_t edge);
  void (*multiply)(const contract_case&, const matrix_block*,
                   const matrix_block*, matrix_block*, void*);
  micro_isa isa;  // the micro kernel's path, for its rows
};

void PrintTo(const contract_case& k, std::ostream* out) { *out << k.name; }

std::string always(const contract_case&) { return ""; }
size_t no_workspace(const contract_case&, int32_t) { return 0; }

template <block_kernel_fn f>
void plain(const contract_case&, const matrix_block* a, const matrix_block* b,
           matrix_block* c, void*) {
  f(a, b, c);
}

std::string micro_missing(const contract_case& k) {
  if (micro_isa_supported(k.isa)) return "";
  return std::string("the ") + micro_isa_name(k.isa) +
         " path does not run here: this processor or its operating system "
         "lacks it";
}
size_t micro_workspace(const contract_case& k, int32_t edge) {
  return micro_workspace_bytes_on(k.isa, edge);
}
void micro_multiply(const contract_case& k, const matrix_block* a,
                    const matrix_block* b, matrix_block* c, void* workspace) {
  micro_multiply_on(k.isa, a, b, c, workspace);
}

std::vector<contract_case> kernels() {
  std::vector<contract_case> out = {
      {"scalar", arithmetic::split, 4, 4, scalar_kernel::block_alignment,
       &always, &no_workspace, &plain<&scalar_block_kernel>, micro_isa::sse2},
      {"sse", arithmetic::single, 4, 4, sse_kernel::block_alignment, &always,
       &no_workspace, &plain<&sse_tile_kernel>, micro_isa::sse2},
      {"reference_single", arithmetic::single, 4, 4, 0, &always, &no_workspace,
       &plain<&reference_single_block>, micro_isa::sse2},
      {"reference_split", arithmetic::split, 4, 4, 0, &always, &no_workspace,
       &plain<&reference_split_block>, micro_isa::sse2},
  };
  // Every row of the micro kernel's path table, whether this host runs it
  // or not: those it lacks are skipped, with the reason.
  for (int32_t i = 0; i < micro_path_count; ++i) {
    const micro_path_entry& path = *micro_path_table[i];
    out.push_back({std::string("micro_") + path.name, arithmetic::single,
                   path.mr, path.nr, micro_kernel::block_alignment,
                   &micro_missing, &micro_workspace, &micro_multiply,
                   path.isa});
  }
  return out;
}

// A block of `m` in guarded storage: against the page after it when its
// start then keeps the kernel's alignment, against the page before it
// otherwise.
guarded_floats::placement placement_for(const dense& m, size_t alignment) {
  const size_t bytes = m.v.size() * sizeof(float);
  return alignment <= sizeof(float) || bytes % alignment == 0
             ? guarded_floats::at_end
             : guarded_floats::at_start;
}

class KernelContract : public ::testing::TestWithParam<contract_case> {};

// Every extent from 1 to two tiles plus one in rows and columns, depths
// around the edges of a tile step and of a depth chunk's first steps; C
// starts from values of its own, so that the old value is the sum's start.
TEST_P(KernelContract, EveryExtentUpToTwoTilesPlusOneIsTheReference) {
  const contract_case& k = GetParam();
  const std::string missing = k.missing(k);
  if (!missing.empty()) GTEST_SKIP() << missing;
  int32_t checked = 0;
  for (int32_t rows = 1; rows <= 2 * k.tile_rows + 1; ++rows)
    for (int32_t depth : {1, 2, 3, 4, 5, 8, 9, 17})
      for (int32_t cols = 1; cols <= 2 * k.tile_cols + 1; ++cols) {
        const dense a = rounding_matrix(rows, depth, uint32_t(rows * 7 + cols));
        const dense b = rounding_matrix(depth, cols, uint32_t(depth * 5 + 1));
        const dense c = rounding_matrix(rows, cols, uint32_t(cols * 3 + 2));
        // The reference kernel on plain copies.
        dense ra = a, rb = b, expected = c;
        matrix_block rab{depth, rows, ra.v.data()};
        matrix_block rbb{cols, depth, rb.v.data()};
        matrix_block rcb{cols, rows, expected.v.data()};
        if (k.kind == arithmetic::single) {
          reference_single_block(&rab, &rbb, &rcb);
        } else {
          reference_split_block(&rab, &rbb, &rcb);
        }
        guarded_block ab(a, placement_for(a, k.alignment));
        guarded_block bb(b, placement_for(b, k.alignment));
        guarded_block cb(c, placement_for(c, k.alignment));
        const int32_t edge = std::max(rows, std::max(depth, cols));
        const size_t bytes = k.workspace_bytes(k, edge);
        const size_t floats = (bytes + 63) / 64 * 16;
        guarded_floats workspace(floats > 0 ? floats : 1,
                                 guarded_floats::at_end);
        for (size_t i = 0; i < floats; ++i) workspace.data()[i] = NAN;
        k.multiply(k, &ab.block, &bb.block, &cb.block,
                   bytes > 0 ? workspace.data() : nullptr);
        std::string why;
        ASSERT_TRUE(same_bits(expected, cb.values(), &why))
            << k.name << " " << shape_name(rows, depth, cols) << ": " << why;
        ++checked;
      }
  EXPECT_EQ(checked, (2 * k.tile_rows + 1) * 8 * (2 * k.tile_cols + 1));
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, KernelContract,
                         ::testing::ValuesIn(kernels()),
                         [](const ::testing::TestParamInfo<contract_case>& i) {
                           return i.param.name;
                         });

}  // namespace
