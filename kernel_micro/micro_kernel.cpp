// SPDX-License-Identifier: BSD-3-Clause
// The micro kernel's choice of path, and its SSE2 path (6 x 8 blocks of C in
// twelve 4-lane registers), compiled for baseline x86-64.
#include "kernel_micro/micro_kernel.h"

#include <emmintrin.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "kernel_micro/micro_paths.h"
#include "kernel_micro/micro_tiles.h"
#include "platform/cpu.h"
#include "worker/tile_schedule.h"

namespace {

struct sse2_vectors {
  using vec = __m128;
  static constexpr int32_t lanes = 4;
  // A strips hold each value already in four lanes: the kernel loads it
  // instead of shuffling it (SSE2 has no broadcast load).
  static constexpr int32_t a_width = 4;
  static MICRO_INLINE void pack_a_value(float* to, const float* from) {
    _mm_store_ps(to, _mm_set1_ps(*from));
  }
  static MICRO_INLINE vec packed_a(const float* p) { return _mm_load_ps(p); }
  static MICRO_INLINE vec load(const float* p) { return _mm_load_ps(p); }
  static MICRO_INLINE vec loadu(const float* p) { return _mm_loadu_ps(p); }
  static MICRO_INLINE void storeu(float* p, vec v) { _mm_storeu_ps(p, v); }
  static MICRO_INLINE vec mul(vec x, vec y) { return _mm_mul_ps(x, y); }
  static MICRO_INLINE vec add(vec x, vec y) { return _mm_add_ps(x, y); }
  static void full_tile(const float* a, const float* b, int32_t kc,
                        float* const* c);
};

// The whole 6 x 8 tile in registers, as on the AVX2 path: sums of row r in
// xmm(2r) and xmm(2r+1), the two B vectors of one k in xmm12 and xmm13, the
// A value (already in four lanes) in xmm14 and a copy of it in xmm15. One k:
// for each row, the A value times each B vector added to the row's sums, in
// the operand order of the other tiles (mul(a, b), add(sum, product)); four
// k a loop iteration, then the rest one at a time. (Spreading one float over
// the lanes with a shuffle instead takes the multiply and add pipes.)
#define MICRO_SSE2_ROW(s, r, c0, c1) \
  "movaps " #s "*96+" #r             \
  "*16(%[a]), %%xmm14\n\t"           \
  "movaps %%xmm14, %%xmm15\n\t"      \
  "mulps %%xmm12, %%xmm15\n\t"       \
  "addps %%xmm15, %%xmm" #c0         \
  "\n\t"                             \
  "mulps %%xmm13, %%xmm14\n\t"       \
  "addps %%xmm14, %%xmm" #c1 "\n\t"
#define MICRO_SSE2_STEP(s)                                            \
  "movaps " #s                                                        \
  "*32(%[b]), %%xmm12\n\t"                                            \
  "movaps " #s "*32+16(%[b]), %%xmm13\n\t" MICRO_SSE2_ROW(s, 0, 0, 1) \
      MICRO_SSE2_ROW(s, 1, 2, 3) MICRO_SSE2_ROW(s, 2, 4, 5)           \
          MICRO_SSE2_ROW(s, 3, 6, 7) MICRO_SSE2_ROW(s, 4, 8, 9)       \
              MICRO_SSE2_ROW(s, 5, 10, 11)
#define MICRO_SSE2_C(move)                                              \
  "movq 0(%[c]), %[p]\n\t" move(0, 0)                                   \
      move(16, 1) "movq 8(%[c]), %[p]\n\t" move(0, 2)                   \
          move(16, 3) "movq 16(%[c]), %[p]\n\t" move(0, 4)              \
              move(16, 5) "movq 24(%[c]), %[p]\n\t" move(0, 6)          \
                  move(16, 7) "movq 32(%[c]), %[p]\n\t" move(0, 8)      \
                      move(16, 9) "movq 40(%[c]), %[p]\n\t" move(0, 10) \
                          move(16, 11)
#define MICRO_SSE2_LOAD(off, r) "movups " #off "(%[p]), %%xmm" #r "\n\t"
#define MICRO_SSE2_STORE(off, r) "movups %%xmm" #r ", " #off "(%[p])\n\t"

void sse2_vectors::full_tile(const float* a, const float* b, int32_t kc,
                             float* const* c) {
  int64_t quads = kc / 4;
  int64_t singles = kc % 4;
  float* p = nullptr;
  __asm__ volatile(MICRO_SSE2_C(MICRO_SSE2_LOAD)  //
                   "testq %[n], %[n]\n\t"
                   "jz 2f\n\t"
                   ".p2align 5\n"
                   "1:\n\t"  //
                   MICRO_SSE2_STEP(0) MICRO_SSE2_STEP(1) MICRO_SSE2_STEP(2)
                       MICRO_SSE2_STEP(3)  //
                   "addq $384, %[a]\n\t"
                   "addq $128, %[b]\n\t"
                   "decq %[n]\n\t"
                   "jnz 1b\n"
                   "2:\n\t"
                   "testq %[m], %[m]\n\t"
                   "jz 4f\n"
                   "3:\n\t"            //
                   MICRO_SSE2_STEP(0)  //
                   "addq $96, %[a]\n\t"
                   "addq $32, %[b]\n\t"
                   "decq %[m]\n\t"
                   "jnz 3b\n"
                   "4:\n\t"  //
                   MICRO_SSE2_C(MICRO_SSE2_STORE)
                   : [a] "+r"(a), [b] "+r"(b), [n] "+r"(quads),
                     [m] "+r"(singles), [p] "=&r"(p)
                   : [c] "r"(c)
                   : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
                     "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                     "xmm12", "xmm13", "xmm14", "xmm15");
}

// The size in bytes of the data or unified cache of `level` that cpu0
// reports in sysfs ("512K", "32768K", "1M"), or `fallback`.
size_t sysfs_cache_bytes(int level, size_t fallback) {
  for (int index = 0; index < 8; ++index) {
    char path[96];
    auto read_line = [&](const char* field, char* out, size_t size) {
      std::snprintf(path, sizeof path,
                    "/sys/devices/system/cpu/cpu0/cache/index%d/%s", index,
                    field);
      FILE* f = std::fopen(path, "r");
      if (f == nullptr) return false;
      const bool ok = std::fgets(out, int(size), f) != nullptr;
      std::fclose(f);
      return ok;
    };
    char text[32];
    if (!read_line("level", text, sizeof text)) continue;
    if (std::atoi(text) != level) continue;
    if (!read_line("type", text, sizeof text)) continue;
    if (std::strncmp(text, "Data", 4) != 0 &&
        std::strncmp(text, "Unified", 7) != 0)
      continue;
    if (!read_line("size", text, sizeof text)) continue;
    char* unit = nullptr;
    const unsigned long long value = std::strtoull(text, &unit, 10);
    size_t scale = 1;
    if (unit != nullptr && (*unit == 'K' || *unit == 'k')) scale = 1024;
    if (unit != nullptr && (*unit == 'M' || *unit == 'm')) scale = 1024 * 1024;
    if (value > 0) return size_t(value) * scale;
  }
  return fallback;
}

// The second-level cache of this processor, read once.
size_t second_level_bytes() {
  static const size_t bytes = sysfs_cache_bytes(2, size_t{512} * 1024);
  return bytes;
}

// Half the last-level cache, shared by `workers` workers.
size_t cache_share(int32_t workers) {
  return micro_last_level_bytes() / 2 / size_t(workers > 1 ? workers : 1);
}

micro_isa chosen_isa = micro_isa::sse2;
micro_schedule chosen_schedule = micro_schedule::rows;
char refusal[160];

// The edge of a region's blocks: min(E, the largest extent), which every
// block index is below (0 when a product is empty).
int32_t region_edge(const block_matrix* a, const block_matrix* b) {
  if (a->block_row_num < 1 || a->block_col_num < 1 || b->block_col_num < 1)
    return 0;
  return std::max(std::max(a->blocks[0].width, a->blocks[0].height),
                  b->blocks[0].width);
}

// The shared packed B of the products whose workers are running now, one
// per product (its operands, worker count and path), counted by the workers
// inside micro_run_share: the last to leave frees it, so a product that
// starts later (the same operands after B changed, say) packs afresh. The
// lock is taken once on the way in and once on the way out of a share.
struct shared_entry {
  const block_matrix* a;
  const block_matrix* b;
  const block_matrix* c;
  int32_t workers;
  micro_isa isa;
  int32_t users;
  micro_shared_b shared;
  shared_entry* next;
};
std::mutex shared_lock;
shared_entry* shared_entries = nullptr;

// The copy for this worker's product (made by the first worker in), or null
// when the product has nothing to multiply or it cannot be allocated: then
// the worker packs its own.
const micro_shared_b* enter_shared(micro_isa isa, const mul_task* task,
                                   int32_t edge) {
  const block_matrix* a = task->a;
  const block_matrix* b = task->b;
  const int32_t depth = a->width;
  if (edge < 1 || depth < 1 || b->block_col_num < 1) return nullptr;
  std::lock_guard<std::mutex> hold(shared_lock);
  for (shared_entry* e = shared_entries; e != nullptr; e = e->next) {
    if (e->a == a && e->b == b && e->c == task->c &&
        e->workers == task->row_part_num && e->isa == isa) {
      ++e->users;
      return &e->shared;
    }
  }
  const int32_t a_width = isa == micro_isa::avx2 ? 1 : 4;
  const int32_t nr = isa == micro_isa::avx2 ? 16 : 8;
  const micro_plan plan = micro_plan_of(edge, a_width);
  size_t chunks = 0;
  for (int32_t k0 = 0; k0 < depth; k0 = micro_chunk_end(plan, k0, depth))
    ++chunks;
  const size_t kc_max = size_t(std::min(plan.chunk_depth, depth));
  const size_t piece = kc_max * ((size_t(edge) + nr - 1) / nr) * nr;
  const size_t pieces = chunks * size_t(b->block_col_num);
  if (piece == 0 || pieces > SIZE_MAX / 4 / piece) return nullptr;
  const size_t bytes = (pieces * piece * sizeof(float) + 63) / 64 * 64;
  float* floats = static_cast<float*>(std::aligned_alloc(64, bytes));
  auto* state = new (std::nothrow) std::atomic<uint32_t>[pieces]();
  auto* entry = new (std::nothrow)
      shared_entry{a,
                   b,
                   task->c,
                   task->row_part_num,
                   isa,
                   1,
                   micro_shared_b{floats, state, b->block_col_num, piece},
                   shared_entries};
  if (floats == nullptr || state == nullptr || entry == nullptr) {
    std::free(floats);
    delete[] state;
    delete entry;
    return nullptr;
  }
  shared_entries = entry;
  return &entry->shared;
}

void leave_shared(const micro_shared_b* shared) {
  if (shared == nullptr) return;
  std::lock_guard<std::mutex> hold(shared_lock);
  for (shared_entry** at = &shared_entries; *at != nullptr; at = &(*at)->next) {
    shared_entry* e = *at;
    if (&e->shared != shared) continue;
    if (--e->users == 0) {
      *at = e->next;
      std::free(e->shared.floats);
      delete[] e->shared.state;
      delete e;
    }
    return;
  }
}

void run_on(micro_isa isa, const micro_job& job, int32_t edge,
            void* workspace) {
  if (isa == micro_isa::avx2) {
    micro_run_avx2(job, micro_plan_of(edge, 1), workspace);
  } else {
    micro_run_sse2(job, micro_plan_of(edge, 4), workspace);
  }
}

}  // namespace

void (*micro_shared_pack_pause)() = nullptr;

void micro_wait_for_piece(const std::atomic<uint32_t>* state) {
  for (int spin = 0; state->load(std::memory_order_acquire) != 2; ++spin) {
    if (spin < 256) {
      _mm_pause();
    } else {
      sched_yield();
    }
  }
}

size_t micro_last_level_bytes() {
  static const size_t bytes = [] {
    const size_t l3 = sysfs_cache_bytes(3, 0);
    return l3 > 0 ? l3 : sysfs_cache_bytes(2, size_t{8} << 20);
  }();
  return bytes;
}

micro_plan micro_plan_of(int32_t edge, int32_t a_width) {
  micro_plan plan{};
  plan.edge = edge > 0 ? edge : 1;
  if (plan.edge <= micro_piece_depth) {
    // At most 16 blocks, and one below an edge of 16, so that tiny blocks
    // keep a tiny workspace (a worker's is well under 1 KiB at edge 3).
    plan.chunk_blocks = (micro_depth_chunk + plan.edge - 1) / plan.edge;
    if (plan.chunk_blocks > 16) plan.chunk_blocks = 16;
    if (plan.edge < 16) plan.chunk_blocks = 1;
    plan.chunk_depth = plan.chunk_blocks * plan.edge;
  } else {
    plan.chunk_blocks = 1;
    plan.chunk_depth = micro_piece_depth;
  }
  const size_t l2 = second_level_bytes();
  const size_t row_bytes =
      size_t(plan.chunk_depth) * size_t(a_width) * sizeof(float);
  const size_t block_row_bytes = size_t(plan.edge) * row_bytes;
  const size_t groups = 2 * l2 / block_row_bytes;
  // At most edge / 4 block rows (16 at edge 64), for the same reason.
  const size_t most = plan.edge / 4 > 2 ? size_t(plan.edge / 4) : 2;
  plan.group_blocks = int32_t(groups < 2 ? 2 : groups > most ? most : groups);
  const size_t strips = l2 / 2 / (6 * row_bytes);
  plan.strip_block = strips > 1 ? int32_t(strips < 65536 ? strips : 65536) : 1;
  return plan;
}

size_t micro_plan_floats(const micro_plan& plan, int32_t rows, int32_t a_width,
                         int32_t nr) {
  const size_t panels = (size_t(plan.edge) + nr - 1) / nr;
  const size_t strips = (size_t(rows) + 5) / 6;
  constexpr size_t pointer_floats =
      sizeof(void*) / 4;  // floats a pointer takes
  return size_t(plan.chunk_depth) * panels * nr +
         strips * 6 * size_t(plan.chunk_depth) * a_width + 6 * size_t(nr) +
         strips * 6 * pointer_floats;
}

void micro_run_sse2(const micro_job& job, const micro_plan& plan,
                    void* workspace) {
  micro_path<sse2_vectors>::run(job, plan, workspace);
}

const char* micro_isa_name(micro_isa isa) {
  return isa == micro_isa::avx2 ? "avx2" : "sse2";
}

const char* micro_schedule_name(micro_schedule schedule) {
  return schedule == micro_schedule::tiles ? "tiles" : "rows";
}

bool micro_isa_supported(micro_isa isa) {
  return isa == micro_isa::sse2 || cpu_runs_avx2();
}

size_t micro_workspace_bytes_on(micro_isa isa, int32_t edge) {
  if (edge < 1) return 0;
  const int32_t a_width = isa == micro_isa::avx2 ? 1 : 4;
  const micro_plan plan = micro_plan_of(edge, a_width);
  const size_t rows = size_t(plan.group_blocks) * size_t(edge);
  const size_t floats = micro_plan_floats(
      plan, int32_t(rows < (size_t{1} << 30) ? rows : (size_t{1} << 30)),
      a_width, a_width == 1 ? 16 : 8);
  return (floats * sizeof(float) + 63) / 64 * 64;
}

size_t micro_workspace_bytes(int32_t edge) {
  return std::max(micro_workspace_bytes_on(micro_isa::sse2, edge),
                  micro_workspace_bytes_on(micro_isa::avx2, edge));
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

const char* micro_kernel::prepare() {
  const char* schedule = std::getenv("VANTOR_SCHEDULE");
  chosen_schedule = micro_schedule::rows;
  if (schedule != nullptr && schedule[0] != '\0') {
    if (std::strcmp(schedule, "tiles") == 0) {
      chosen_schedule = micro_schedule::tiles;
    } else if (std::strcmp(schedule, "rows") != 0) {
      std::snprintf(refusal, sizeof refusal,
                    "VANTOR_SCHEDULE is '%.40s'; it must be rows or tiles",
                    schedule);
      return refusal;
    }
  }
  const char* forced = std::getenv("VANTOR_ISA");
  if (forced == nullptr || forced[0] == '\0') {
    chosen_isa = cpu_runs_avx2() ? micro_isa::avx2 : micro_isa::sse2;
    return nullptr;
  }
  for (micro_isa isa : {micro_isa::sse2, micro_isa::avx2}) {
    if (std::strcmp(forced, micro_isa_name(isa)) != 0) continue;
    if (!micro_isa_supported(isa)) {
      std::snprintf(refusal, sizeof refusal,
                    "VANTOR_ISA is %s, which this processor or its operating "
                    "system does not support",
                    micro_isa_name(isa));
      return refusal;
    }
    chosen_isa = isa;
    return nullptr;
  }
  std::snprintf(refusal, sizeof refusal,
                "VANTOR_ISA is '%.40s'; it must be sse2 or avx2", forced);
  return refusal;
}

micro_isa micro_kernel::chosen() { return chosen_isa; }

micro_schedule micro_kernel::schedule() { return chosen_schedule; }

void micro_kernel::multiply(const matrix_block* a, const matrix_block* b,
                            matrix_block* c, void* workspace) {
  micro_multiply_on(chosen_isa, a, b, c, workspace);
}

void micro_run_share(micro_isa isa, micro_schedule schedule,
                     const mul_task* task) {
  const int32_t rows = task->a->block_row_num;
  const int32_t cols = task->b->block_col_num;
  if (schedule == micro_schedule::tiles) {
    // The workers of one product read one packed copy of B.
    const int32_t edge = region_edge(task->a, task->b);
    if (edge < 1) return;
    const micro_shared_b* shared =
        task->row_part_num > 1 ? enter_shared(isa, task, edge) : nullptr;
    for_each_tile_rectangle(
        tile_share(rows, cols, task->row_part, task->row_part_num), cols,
        [&](int32_t row_begin, int32_t row_end, int32_t col_begin,
            int32_t col_end) {
          micro_job job{
              task->a, task->b,   task->c, row_begin,
              row_end, col_begin, col_end, cache_share(task->row_part_num)};
          job.shared_b = shared;
          run_on(isa, job, edge, task->workspace);
        });
    leave_shared(shared);
    return;
  }
  const part_range share = part_share(rows, task->row_part, task->row_part_num);
  micro_multiply_region_on(isa, task->a, task->b, task->c, share.begin,
                           share.end, 0, cols, task->workspace,
                           task->row_part_num);
}

void micro_kernel::multiply_rows(const block_matrix* a, const block_matrix* b,
                                 block_matrix* c, part_range rows,
                                 void* workspace, int32_t workers) {
  micro_multiply_region_on(chosen_isa, a, b, c, rows.begin, rows.end, 0,
                           b->block_col_num, workspace, workers);
}

void micro_kernel::run_share(const mul_task* task) {
  micro_run_share(chosen_isa, chosen_schedule, task);
}
