// SPDX-License-Identifier: BSD-3-Clause
// The micro kernel on whole blocked products, as vantor_micro's workers run
// it: every worker's share under each schedule, run one after the other, on
// every path this host supports, against the plain single-precision loop
// over ascending k, bit for bit. The shapes reach several row groups, depth
// chunks of several K blocks, pieces of wide K blocks, edge strips that
// straddle two block rows and narrow panels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel_micro/micro_kernel.h"
#include "kernel_micro/micro_paths.h"
#include "support/guarded_memory.h"
#include "support/matrices.h"

namespace {

struct region_case {
  int32_t rows, inner, cols, E;
};

// The workspace a worker gets for this product (the driver's edge), filled
// with NaN and ending at an inaccessible page.
struct worker_workspace {
  size_t count;
  guarded_floats floats;
  explicit worker_workspace(int32_t edge)
      : count((micro_workspace_bytes(edge) + 63) / 64 * 16),
        floats(count, guarded_floats::at_end) {
    for (size_t i = 0; i < count; ++i) floats.data()[i] = NAN;
  }
};

// C + A x B with `workers` shares under `schedule`, each share with its own
// workspace, run one after the other, the product's share held for them
// (so that guided hands out its claims, all to the first worker).
dense shared_product(micro_isa isa, work_schedule schedule, const dense& a,
                     const dense& b, const dense& c, int32_t E,
                     int32_t workers) {
  block_matrix* am = to_blocked(a, E, 64);
  block_matrix* bm = to_blocked(b, E, 64);
  block_matrix* cm = to_blocked(c, E, 64);
  const int32_t edge = std::min(E, std::max(std::max(a.rows, a.cols), b.cols));
  std::vector<mul_task> tasks;
  for (int32_t p = 0; p < workers; ++p)
    tasks.push_back(mul_task{am, bm, cm, p, workers, 0, 1});
  product_share share;
  ready_product_share_as(&share, tasks.data(), workers, schedule,
                         micro_shared_layout_on(isa, am, bm));
  for (mul_task& task : tasks) {
    worker_workspace ws(edge);
    task.workspace = ws.floats.data();
    micro_run_share(isa, schedule, &task);
  }
  release_product_share(&share);
  dense result = to_dense(cm);
  free_block_matrix(am);
  free_block_matrix(bm);
  free_block_matrix(cm);
  return result;
}

// The paths of the table this host runs.
std::vector<micro_isa> supported_paths() {
  std::vector<micro_isa> paths;
  for (int32_t i = 0; i < micro_path_count; ++i)
    if (micro_path_table[i]->supported())
      paths.push_back(micro_path_table[i]->isa);
  return paths;
}

std::string label(micro_isa isa, work_schedule schedule, const region_case& t,
                  int32_t workers) {
  return std::string(micro_isa_name(isa)) + " " + work_schedule_name(schedule) +
         " " + shape_name(t.rows, t.inner, t.cols) + " E " +
         std::to_string(t.E) + ", " + std::to_string(workers) + " workers";
}

const work_schedule all_schedules[] = {
    work_schedule::rows, work_schedule::tiles, work_schedule::strips,
    work_schedule::guided, work_schedule::automatic};

const std::vector<region_case> cases = {
    {1, 1, 1, 1},
    {13, 7, 29, 4},      // 1-row blocks of depth: 16 K blocks a chunk
    {40, 300, 37, 8},    // 3 row groups of 2 block rows, 3 depth chunks
    {45, 100, 50, 16},   // groups of 4, strips across block rows
    {70, 520, 33, 100},  // chunks of 3 K blocks, narrow last panel
    {131, 257, 70, 128},
    {20, 1300, 21, 600},  // K blocks wider than 512: pieces
    {1100, 300, 40, 64},  // two groups of 16 block rows
    {7, 40, 300, 300},    // one block, depth less than a chunk
};

// Every shape, every schedule, 1, 3 and 7 workers: the bits of the plain
// loop.
TEST(MicroRegion, EveryShareUnderEverySchedule) {
  for (const region_case& t : cases) {
    const dense a = rounding_matrix(t.rows, t.inner, 11 + t.E);
    const dense b = rounding_matrix(t.inner, t.cols, 23 + t.E);
    const dense c = rounding_matrix(t.rows, t.cols, 37 + t.E);
    dense expected = c;
    add_single_reference(a, b, &expected);
    for (micro_isa isa : supported_paths())
      for (work_schedule schedule : all_schedules)
        for (int32_t workers : {1, 3, 7, 16}) {
          std::string why;
          EXPECT_TRUE(same_bits(
              expected, shared_product(isa, schedule, a, b, c, t.E, workers),
              &why))
              << label(isa, schedule, t, workers) << ": " << why;
        }
  }
}

// Block columns in runs of one (the cache part of a million workers): A is
// packed again for every run, and C keeps its bits.
TEST(MicroRegion, ColumnRunsKeepTheBits) {
  for (const region_case& t : cases) {
    const dense a = rounding_matrix(t.rows, t.inner, 41 + t.E);
    const dense b = rounding_matrix(t.inner, t.cols, 43 + t.E);
    const dense c = rounding_matrix(t.rows, t.cols, 47 + t.E);
    dense expected = c;
    add_single_reference(a, b, &expected);
    for (micro_isa isa : supported_paths()) {
      block_matrix* am = to_blocked(a, t.E, 64);
      block_matrix* bm = to_blocked(b, t.E, 64);
      block_matrix* cm = to_blocked(c, t.E, 64);
      worker_workspace ws(
          std::min(t.E, std::max(std::max(t.rows, t.inner), t.cols)));
      micro_multiply_region_on(isa, am, bm, cm, 0, am->block_row_num, 0,
                               bm->block_col_num, ws.floats.data(), 1 << 20);
      std::string why;
      EXPECT_TRUE(same_bits(expected, to_dense(cm), &why))
          << micro_isa_name(isa) << " " << shape_name(t.rows, t.inner, t.cols)
          << " E " << t.E << ": " << why;
      free_block_matrix(am);
      free_block_matrix(bm);
      free_block_matrix(cm);
    }
  }
}

// k ascending across chunks, K blocks and groups: B holds 2^24 at k = 0,
// -2^24 at the last k, ones between (each lost against 2^24). Only the
// ascending order gives 0 everywhere: any chunk taken early, or summed on
// its own and added afterwards, keeps some of the ones.
TEST(MicroRegion, DepthComesInAscendingOrder) {
  const float two24 = 16777216.0f;
  for (const region_case& t : cases) {
    if (t.inner < 3) continue;
    const dense a = filled(t.rows, t.inner, 1.0f);
    dense b = filled(t.inner, t.cols, 1.0f);
    for (int32_t j = 0; j < t.cols; ++j) {
      b.at(0, j) = two24;
      b.at(t.inner - 1, j) = -two24;
    }
    for (micro_isa isa : supported_paths())
      for (work_schedule schedule : all_schedules) {
        const dense got =
            shared_product(isa, schedule, a, b, dense(t.rows, t.cols), t.E, 3);
        for (size_t i = 0; i < got.v.size(); ++i)
          ASSERT_EQ(got.v[i], 0.0f)
              << label(isa, schedule, t, 3) << " element " << i;
      }
  }
}

// The tiles, strips and guided schedules with their workers on threads at
// once, reading one packed copy of B, the one held for the product (as the
// programs run it) or, without one, the one the first worker makes: each
// worker first packs its share of the pieces ahead, each after a pause, and
// the others read them meanwhile, or pack the ones nobody has claimed; any
// worker that read a piece before it was complete would add zeros or stale
// values. More workers than C blocks and than rows, too.
std::atomic<int> pauses{0};
void slow_packer() {
  pauses.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct held_case {
  work_schedule schedule;
  bool held;  // the product's share held for the workers
};

TEST(MicroRegion, SharedPackOfBIsCompleteBeforeAnyWorkerReadsIt) {
  const std::vector<region_case> shared_cases = {
      {45, 100, 50, 16}, {70, 520, 33, 100}, {131, 257, 70, 64}, {5, 9, 7, 4}};
  shared_pack_pause = &slow_packer;
  for (const region_case& t : shared_cases) {
    const dense a = rounding_matrix(t.rows, t.inner, 51 + t.E);
    const dense b = rounding_matrix(t.inner, t.cols, 53 + t.E);
    const dense c = rounding_matrix(t.rows, t.cols, 59 + t.E);
    dense expected = c;
    add_single_reference(a, b, &expected);
    const int32_t edge =
        std::min(t.E, std::max(std::max(t.rows, t.inner), t.cols));
    for (micro_isa isa : supported_paths())
      for (const held_case h : {held_case{work_schedule::tiles, false},
                                held_case{work_schedule::strips, false},
                                held_case{work_schedule::tiles, true},
                                held_case{work_schedule::strips, true},
                                held_case{work_schedule::guided, true}})
        for (int32_t workers : {2, 4, 9, 40}) {
          const work_schedule schedule = h.schedule;
          block_matrix* am = to_blocked(a, t.E, 64);
          block_matrix* bm = to_blocked(b, t.E, 64);
          block_matrix* cm = to_blocked(c, t.E, 64);
          std::vector<std::unique_ptr<worker_workspace>> spaces;
          std::vector<mul_task> tasks;
          for (int32_t p = 0; p < workers; ++p) {
            spaces.push_back(std::make_unique<worker_workspace>(edge));
            tasks.push_back(mul_task{am, bm, cm, p, workers, 0, 1});
            tasks.back().workspace = spaces.back()->floats.data();
          }
          product_share share;
          if (h.held)
            ready_product_share_as(&share, tasks.data(), workers, schedule,
                                   micro_shared_layout_on(isa, am, bm));
          pauses = 0;
          std::atomic<int32_t> waiting{workers};
          std::vector<std::thread> threads;
          for (int32_t p = 0; p < workers; ++p)
            threads.emplace_back([&, p] {
              const mul_task& task = tasks[size_t(p)];
              // All start together, so that they meet at the same pieces.
              waiting.fetch_sub(1);
              while (waiting.load() > 0) std::this_thread::yield();
              micro_run_share(isa, schedule, &task);
            });
          for (std::thread& thread : threads) thread.join();
          release_product_share(&share);
          EXPECT_GT(pauses.load(), 0);
          std::string why;
          EXPECT_TRUE(same_bits(expected, to_dense(cm), &why))
              << label(isa, schedule, t, workers)
              << (h.held ? " held" : " registry") << ": " << why;
          free_block_matrix(am);
          free_block_matrix(bm);
          free_block_matrix(cm);
        }
  }
  shared_pack_pause = nullptr;
}

// Two products on the same blocked operands, B changed in place between
// them, each with its workers on threads at once: the second packs the new
// B, never the first product's copy.
TEST(MicroRegion, SharedPackIsNotKeptForALaterProduct) {
  const region_case t{70, 300, 40, 32};
  const dense a = rounding_matrix(t.rows, t.inner, 61);
  const dense b1 = rounding_matrix(t.inner, t.cols, 67);
  const dense b2 = rounding_matrix(t.inner, t.cols, 71);
  const dense c = rounding_matrix(t.rows, t.cols, 73);
  dense expected = c;
  add_single_reference(a, b1, &expected);
  add_single_reference(a, b2, &expected);
  for (micro_isa isa : supported_paths()) {
    block_matrix* am = to_blocked(a, t.E, 64);
    block_matrix* bm = to_blocked(b1, t.E, 64);
    block_matrix* cm = to_blocked(c, t.E, 64);
    const int32_t workers = 3;
    std::vector<std::unique_ptr<worker_workspace>> spaces;
    for (int32_t p = 0; p < workers; ++p)
      spaces.push_back(std::make_unique<worker_workspace>(t.E));
    for (const dense* b : {&b1, &b2}) {
      block_matrix* fresh = to_blocked(*b, t.E, 64);
      for (int32_t i = 0; i < bm->block_row_num * bm->block_col_num; ++i)
        std::copy(fresh->blocks[i].data,
                  fresh->blocks[i].data +
                      int64_t{fresh->blocks[i].width} * fresh->blocks[i].height,
                  bm->blocks[i].data);
      free_block_matrix(fresh);
      std::vector<std::thread> threads;
      for (int32_t p = 0; p < workers; ++p)
        threads.emplace_back([&, p] {
          mul_task task{am, bm, cm, p, workers, 0, 1};
          task.workspace = spaces[size_t(p)]->floats.data();
          micro_run_share(isa, work_schedule::tiles, &task);
        });
      for (std::thread& thread : threads) thread.join();
    }
    std::string why;
    EXPECT_TRUE(same_bits(expected, to_dense(cm), &why))
        << micro_isa_name(isa) << ": " << why;
    free_block_matrix(am);
    free_block_matrix(bm);
    free_block_matrix(cm);
  }
}

// VANTOR_SCHEDULE chooses the schedule of the micro kernel's regions (the
// worker layer's choice, made in the policy's preparation), auto when unset
// or empty; anything but rows, tiles, strips, guided or auto is refused with
// one line, before the path is looked at.
TEST(MicroRegion, VantorScheduleChoosesOrIsRefused) {
  unsetenv("VANTOR_ISA");
  unsetenv("VANTOR_SCHEDULE");
  EXPECT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
  EXPECT_EQ(chosen_work_schedule(), work_schedule::automatic);
  for (work_schedule s :
       {work_schedule::tiles, work_schedule::rows, work_schedule::strips,
        work_schedule::guided, work_schedule::automatic}) {
    setenv("VANTOR_SCHEDULE", work_schedule_name(s), 1);
    EXPECT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
    EXPECT_EQ(chosen_work_schedule(), s) << work_schedule_name(s);
  }
  setenv("VANTOR_SCHEDULE", "rows", 1);
  EXPECT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
  setenv("VANTOR_SCHEDULE", "", 1);
  EXPECT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
  EXPECT_EQ(chosen_work_schedule(), work_schedule::automatic);
  setenv("VANTOR_SCHEDULE", "blocks", 1);
  setenv("VANTOR_ISA", "x", 1);
  const char* reason = prepare_kernel_policy<micro_kernel>();
  ASSERT_NE(reason, nullptr);
  EXPECT_STREQ(reason,
               "VANTOR_SCHEDULE is 'blocks'; it must be rows, tiles, strips, "
               "guided or auto");
  EXPECT_EQ(chosen_work_schedule(), work_schedule::automatic);
  // A long value is quoted cut where a character begins (13 three-byte
  // characters are 39 bytes; the 14th would cross byte 40).
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xe7\x9f\xa9";
  setenv("VANTOR_SCHEDULE", wide.c_str(), 1);
  reason = prepare_kernel_policy<micro_kernel>();
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(std::string(reason),
            "VANTOR_SCHEDULE is '" + wide.substr(0, 39) +
                "...'; it must be rows, tiles, strips, guided or auto");
  unsetenv("VANTOR_ISA");
  unsetenv("VANTOR_SCHEDULE");
  EXPECT_EQ(prepare_kernel_policy<micro_kernel>(), nullptr);
}

}  // namespace
