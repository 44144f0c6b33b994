// SPDX-License-Identifier: BSD-3-Clause
// The micro kernel's path table and dispatch, the plan every path follows,
// and the regions the worker layer hands over. The paths themselves are in
// micro_sse2.cpp, micro_avx2.cpp and micro_avx512.cpp, each compiled for
// its own instructions.
#include "kernel_micro/micro_kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel_micro/micro_paths.h"
#include "platform/caches.h"
#include "platform/text.h"

// Turns a requested product into a job and a plan and passes both to the run function of one table
// row. The entry points take an edge from the operands' extents, leave C untouched when the
// product is empty, and size the plan from that edge, the path's row and the cache sizes.
// Workspace sizes and the shared layout of B come from the same plan function, so they fit a run
// only if isa and edge match. The micro_kernel members use the path prepare() stored, so it has to
// run before them.
const micro_path_entry* const micro_path_table[] = {
    &micro_sse2_path, &micro_avx2_path, &micro_avx512_path};
const int32_t micro_path_count =
    int32_t(sizeof micro_path_table / sizeof micro_path_table[0]);

namespace {

// Plain shared state without a lock: prepare() must be done writing it before other threads read
// it.
micro_isa chosen_isa = micro_isa::sse2;
// Static, so the pointer prepare() returns outlives the call; a later refusal overwrites the text.
char refusal[192];

// Half the last-level cache, shared by `workers` workers.
size_t cache_share(int32_t workers) {
  return micro_last_level_bytes() / 2 / size_t(workers > 1 ? workers : 1);
}

// The edge of a region's blocks: min(E, the largest extent), which every
// block index is below (0 when a product is empty).
int32_t region_edge(const block_matrix* a, const block_matrix* b) {
  // The counts are tested first because blocks[0] exists only when they are positive.
  if (a->block_row_num < 1 || a->block_col_num < 1 || b->block_col_num < 1)
    return 0;
  return std::max(std::max(a->blocks[0].width, a->blocks[0].height),
                  b->blocks[0].width);
}

void run_on(micro_isa isa, const micro_job& job, int32_t edge,
            void* workspace) {
  const micro_path_entry& path = micro_path_of(isa);
  path.run(job, micro_plan_of(edge, path), workspace);
}

}  // namespace

size_t micro_second_level_bytes() {
  static const size_t bytes = size_t(host_cache_bytes(2, uint64_t{512} * 1024));
  return bytes;
}

size_t micro_last_level_bytes() {
  // Without a third-level size the second level's stands in, and 8 MiB if that is unknown too.
  static const size_t bytes =
      size_t(host_cache_bytes(3, host_cache_bytes(2, uint64_t{8} << 20)));
  return bytes;
}

micro_plan micro_plan_of(int32_t edge, const micro_path_entry& path) {
  micro_plan plan{};
  // An edge of at least 1 keeps the divisions below away from zero.
  plan.edge = edge > 0 ? edge : 1;
  plan.mr = path.mr;
  plan.nr = path.nr;
  plan.a_width = path.a_width;
  plan.piece_depth = path.piece_depth;
  // With a path chunk_depth of 256, edge 64 gives 4 blocks and depth 256, and edge 100 gives 3
  // blocks and depth 300. The cap of 16 matters only to paths with a larger chunk_depth, since
  // ceil(256 / 16) is already 16.
  if (plan.edge <= plan.piece_depth) {
    // At most 16 blocks, and one below an edge of 16, so that tiny blocks
    // keep a tiny workspace (a worker's is well under 1 KiB at edge 3).
    plan.chunk_blocks = (path.chunk_depth + plan.edge - 1) / plan.edge;
    if (plan.chunk_blocks > 16) plan.chunk_blocks = 16;
    if (plan.edge < 16) plan.chunk_blocks = 1;
    plan.chunk_depth = plan.chunk_blocks * plan.edge;
  } else {
    plan.chunk_blocks = 1;
    plan.chunk_depth = plan.piece_depth;
  }
  const size_t l2 = micro_second_level_bytes();
  const size_t row_bytes =
      size_t(plan.chunk_depth) * size_t(plan.a_width) * sizeof(float);
  const size_t block_row_bytes = size_t(plan.edge) * row_bytes;
  // On sse2 at edge 64 with a 512 KiB second level, a packed row takes 256 * 4 * 4 = 4096 bytes
  // and a block row 256 KiB, so 1 MiB holds 4 groups, below the limit of 16.
  const size_t groups = 2 * l2 / block_row_bytes;
  // At most edge / 4 block rows (16 at edge 64), for the same reason.
  const size_t most = plan.edge / 4 > 2 ? size_t(plan.edge / 4) : 2;
  plan.group_blocks = int32_t(groups < 2 ? 2 : groups > most ? most : groups);
  // Half the second level is meant for A strips: in the same sse2 case 262144 / (6 * 4096) gives
  // 10.
  const size_t strips = l2 / 2 / (size_t(plan.mr) * row_bytes);
  plan.strip_block = strips > 1 ? int32_t(strips < 65536 ? strips : 65536) : 1;
  if (path.strip_by_strip) plan.strip_block = 1;
  return plan;
}

size_t micro_plan_floats(const micro_plan& plan, int32_t rows) {
  const size_t nr = size_t(plan.nr);
  const size_t mr = size_t(plan.mr);
  const size_t panels = (size_t(plan.edge) + nr - 1) / nr;
  // A partial last strip is counted as a full one, so 256 rows at mr 6 take 43 strips, or 258 rows
  // of space.
  const size_t strips = (size_t(rows) + mr - 1) / mr;
  constexpr size_t pointer_floats =
      sizeof(void*) / 4;  // floats a pointer takes
  return size_t(plan.chunk_depth) * panels * nr +
         strips * mr * size_t(plan.chunk_depth) * size_t(plan.a_width) +
         mr * nr + strips * mr * pointer_floats;
}

const micro_path_entry& micro_path_of(micro_isa isa) {
  for (int32_t i = 0; i < micro_path_count; ++i)
    if (micro_path_table[i]->isa == isa) return *micro_path_table[i];
  // An isa without a row gets the first one, so the reference is valid for any argument.
  return *micro_path_table[0];
}

const char* micro_isa_name(micro_isa isa) { return micro_path_of(isa).name; }

bool micro_isa_supported(micro_isa isa) {
  return micro_path_of(isa).supported();
}

micro_isa micro_widest_supported() {
  micro_isa widest = micro_path_table[0]->isa;
  // The last supported row wins, which is the widest only while the table stays ordered narrowest
  // first.
  for (int32_t i = 0; i < micro_path_count; ++i)
    if (micro_path_table[i]->supported()) widest = micro_path_table[i]->isa;
  return widest;
}

size_t micro_workspace_bytes_on(micro_isa isa, int32_t edge) {
  if (edge < 1) return 0;
  const micro_plan plan = micro_plan_of(edge, micro_path_of(isa));
  const size_t rows = size_t(plan.group_blocks) * size_t(edge);
  // The row count is capped at 2^30 so that the conversion to int32_t cannot overflow.
  const size_t floats = micro_plan_floats(
      plan, int32_t(rows < (size_t{1} << 30) ? rows : (size_t{1} << 30)));
  // Rounds up to whole 64-byte units: 281140 floats are 1124560 bytes and become 1124608.
  return (floats * sizeof(float) + 63) / 64 * 64;
}

size_t micro_workspace_bytes(int32_t edge) {
  size_t most = 0;
  // Unsupported paths are counted too, so the result is enough for whichever path is used later.
  for (int32_t i = 0; i < micro_path_count; ++i)
    most = std::max(most,
                    micro_workspace_bytes_on(micro_path_table[i]->isa, edge));
  return most;
}

void micro_multiply_on(micro_isa isa, const matrix_block* a,
                       const matrix_block* b, matrix_block* c,
                       void* workspace) {
  if (a->height <= 0 || a->width <= 0 || b->width <= 0) return;
  // The three blocks as one-block matrices: a region of one block row and
  // one block column, its depth one K block.
  matrix_block blocks[3] = {*a, *b, *c};
  block_matrix am{a->width, a->height, 1, 1, &blocks[0]};
  block_matrix bm{b->width, b->height, 1, 1, &blocks[1]};
  block_matrix cm{c->width, c->height, 1, 1, &blocks[2]};
  // The job holds only pointers to am, bm and cm, so these locals must live until run_on returns.
  const micro_job job{&am, &bm, &cm, 0, 1, 0, 1, cache_share(1)};
  run_on(isa, job, std::max(std::max(a->width, a->height), b->width),
         workspace);
}

void micro_multiply_region_on(micro_isa isa, const block_matrix* a,
                              const block_matrix* b, block_matrix* c,
                              int32_t row_begin, int32_t row_end,
                              int32_t col_begin, int32_t col_end,
                              void* workspace, int32_t workers) {
  const int32_t edge = region_edge(a, b);
  if (edge < 1) return;
  const micro_job job{a,       b,         c,       row_begin,
                      row_end, col_begin, col_end, cache_share(workers)};
  run_on(isa, job, edge, workspace);
}

void micro_run_region_on(micro_isa isa, const work_region& region) {
  // The edge comes from the whole matrices, not from the region's blocks, so every region of a
  // product gets the plan that micro_shared_layout_on used to cut B.
  const int32_t edge = region_edge(region.a, region.b);
  if (edge < 1) return;
  micro_job job{region.a,       region.b,
                region.c,       region.row_begin,
                region.row_end, region.col_begin,
                region.col_end, cache_share(region.workers)};
  job.shared_b = region.shared_b;
  run_on(isa, job, edge, region.workspace);
}

shared_layout micro_shared_layout_on(micro_isa isa, const block_matrix* a,
                                     const block_matrix* b) {
  const int32_t edge = region_edge(a, b);
  const int32_t depth = a->width;
  if (edge < 1 || depth < 1) return shared_layout{};
  const micro_plan plan = micro_plan_of(edge, micro_path_of(isa));
  size_t chunks = 0;
  // Steps with micro_chunk_end instead of dividing, because pieces of wide blocks also stop at
  // block ends: edge 700, piece depth 512 and depth 1000 give chunks ending at 512, 700 and 1000,
  // three rather than two.
  for (int32_t k0 = 0; k0 < depth; k0 = micro_chunk_end(plan, k0, depth))
    ++chunks;
  // A product shallower than one chunk needs only its own depth: depth 100 at edge 20 and nr 8
  // takes 100 * 24 floats per piece.
  const size_t kc_max = size_t(std::min(plan.chunk_depth, depth));
  const size_t nr = size_t(plan.nr);
  return shared_layout{chunks, kc_max * ((size_t(edge) + nr - 1) / nr) * nr};
}

void micro_run_share(micro_isa isa, work_schedule schedule,
                     const mul_task* task) {
  // The layout and the lambda use the same isa; pieces cut for one path would not match another's
  // nr or chunk depth.
  run_share_regions(
      task, schedule, micro_shared_layout_on(isa, task->a, task->b),
      [isa](const work_region& region) { micro_run_region_on(isa, region); });
}

const char* micro_kernel::prepare() {
  const char* forced = std::getenv("VANTOR_ISA");
  if (forced == nullptr || forced[0] == '\0') {
    chosen_isa = micro_widest_supported();
    return nullptr;
  }
  for (int32_t i = 0; i < micro_path_count; ++i) {
    const micro_path_entry& path = *micro_path_table[i];
    // The match is exact and case-sensitive, so "AVX2" ends in the refusal below.
    if (std::strcmp(forced, path.name) != 0) continue;
    // A forced path that cannot run is refused rather than replaced by a narrower one, and
    // chosen_isa keeps its earlier value.
    if (!path.supported()) {
      std::snprintf(refusal, sizeof refusal,
                    "VANTOR_ISA is %s, which this processor or its operating "
                    "system does not support",
                    path.name);
      return refusal;
    }
    chosen_isa = path.isa;
    return nullptr;
  }
  // "sse2 or avx2", "sse2, avx2 or avx512": the names of the table.
  std::string names;
  for (int32_t i = 0; i < micro_path_count; ++i) {
    if (i > 0) names += i + 1 == micro_path_count ? " or " : ", ";
    names += micro_path_table[i]->name;
  }
  std::snprintf(refusal, sizeof refusal, "VANTOR_ISA is '%s'; it must be %s",
                cut_at_character(forced, 40).c_str(), names.c_str());
  return refusal;
}

micro_isa micro_kernel::chosen() { return chosen_isa; }

void micro_kernel::multiply(const matrix_block* a, const matrix_block* b,
                            matrix_block* c, void* workspace) {
  // The workspace must have been sized after prepare(), since another path may need more bytes.
  micro_multiply_on(chosen_isa, a, b, c, workspace);
}

void micro_kernel::run_region(const work_region& region) {
  micro_run_region_on(chosen_isa, region);
}

shared_layout micro_kernel::shared_b_layout(const block_matrix* a,
                                            const block_matrix* b) {
  // The chosen path must not change between this call and the run_region calls that read the
  // pieces.
  return micro_shared_layout_on(chosen_isa, a, b);
}
