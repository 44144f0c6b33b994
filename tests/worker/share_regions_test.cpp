// SPDX-License-Identifier: BSD-3-Clause
// The worker layer's side of a kernel that runs whole regions: the regions
// of every worker's share under each schedule cover every C block exactly
// once; the packed B the product's workers share is one copy while they
// run, each piece packed by exactly one of them and read only once
// complete, and a later product gets a fresh copy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "worker/mul_task.h"

namespace {

// A blocked matrix of rows x cols blocks with no storage: the regions only
// look at the block counts.
struct block_grid {
  std::vector<matrix_block> blocks;
  block_matrix m;
  block_grid(int32_t rows, int32_t cols)
      : blocks(size_t(rows) * size_t(cols), matrix_block{1, 1, nullptr}),
        m{cols, rows, cols, rows, blocks.data()} {}
};

TEST(ShareRegions, EveryBlockOnceUnderEverySchedule) {
  struct shape {
    int32_t rows, cols, workers;
  };
  for (const shape s : {shape{1, 1, 1}, shape{10, 3, 4}, shape{3, 7, 8},
                        shape{16, 16, 14}, shape{5, 2, 1}, shape{2, 9, 5}}) {
    block_grid a(s.rows, 2), b(2, s.cols), c(s.rows, s.cols);
    for (work_schedule schedule : {work_schedule::rows, work_schedule::tiles}) {
      std::vector<int> seen(size_t(s.rows) * size_t(s.cols), 0);
      for (int32_t p = 0; p < s.workers; ++p) {
        mul_task task{&a.m, &b.m, &c.m, p, s.workers, 0, 1};
        run_share_regions(&task, schedule, shared_layout{},
                          [&](const work_region& r) {
                            EXPECT_LT(r.row_begin, r.row_end);
                            EXPECT_LT(r.col_begin, r.col_end);
                            EXPECT_EQ(r.workers, s.workers);
                            EXPECT_EQ(r.shared_b, nullptr);
                            if (schedule == work_schedule::rows) {
                              EXPECT_EQ(r.col_begin, 0);
                              EXPECT_EQ(r.col_end, s.cols);
                            }
                            for (int32_t I = r.row_begin; I < r.row_end; ++I)
                              for (int32_t U = r.col_begin; U < r.col_end; ++U)
                                ++seen[size_t(I) * size_t(s.cols) + size_t(U)];
                          });
      }
      for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], 1)
            << work_schedule_name(schedule) << " " << s.rows << " x " << s.cols
            << " over " << s.workers << ", block " << i;
    }
  }
}

std::atomic<int> pauses{0};
void slow_packer() {
  pauses.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Workers on threads at once under tiles: one copy for all of them, every
// piece packed once (after a pause, while the others wait) and seen
// complete by every reader; the copy is gone when they are done, so the
// next product packs again.
TEST(ShareRegions, OneSharedCopyPackedOncePerPiece) {
  const int32_t rows = 6, cols = 5, workers = 7;
  const shared_layout layout{3, 64};
  block_grid a(rows, 3), b(3, cols), c(rows, cols);
  shared_pack_pause = &slow_packer;
  for (int product = 0; product < 2; ++product) {
    pauses = 0;
    std::atomic<int> packs{0}, torn{0};
    std::atomic<int32_t> waiting{workers};
    std::vector<const shared_pieces*> copies(workers, nullptr);
    std::vector<std::thread> threads;
    for (int32_t p = 0; p < workers; ++p)
      threads.emplace_back([&, p] {
        mul_task task{&a.m, &b.m, &c.m, p, workers, 0, 1};
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        run_share_regions(
            &task, work_schedule::tiles, layout, [&](const work_region& r) {
              ASSERT_NE(r.shared_b, nullptr);
              copies[size_t(p)] = r.shared_b;
              // Every piece of the product, as a kernel reading all of B.
              for (int32_t q = 0; q < 3; ++q)
                for (int32_t U = 0; U < cols; ++U) {
                  const float* piece =
                      shared_piece(*r.shared_b, q, U, [&](float* out) {
                        packs.fetch_add(1);
                        // A slow packer: nobody may read before it is done.
                        std::this_thread::sleep_for(
                            std::chrono::microseconds(500));
                        for (size_t i = 0; i < layout.piece_floats; ++i)
                          out[i] = float(q * 100 + U + product);
                      });
                  for (size_t i = 0; i < layout.piece_floats; ++i)
                    if (piece[i] != float(q * 100 + U + product))
                      torn.fetch_add(1);
                }
            });
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(packs.load(), 3 * cols) << "product " << product;
    EXPECT_EQ(pauses.load(), 3 * cols);
    EXPECT_EQ(torn.load(), 0);
    for (const shared_pieces* copy : copies) {
      if (copy != nullptr) {
        EXPECT_EQ(copy, copies[0]);
      }
    }
  }
  shared_pack_pause = nullptr;
}

// Nothing to share, one worker, or the rows schedule: no copy.
TEST(ShareRegions, NoCopyWhereNothingIsShared) {
  block_grid a(4, 2), b(2, 4), c(4, 4);
  struct no_copy_case {
    work_schedule schedule;
    int32_t workers;
    shared_layout layout;
  };
  for (const no_copy_case t :
       {no_copy_case{work_schedule::tiles, 3, shared_layout{}},
        no_copy_case{work_schedule::tiles, 1, shared_layout{2, 16}},
        no_copy_case{work_schedule::rows, 3, shared_layout{2, 16}}}) {
    mul_task task{&a.m, &b.m, &c.m, 0, t.workers, 0, 1};
    run_share_regions(&task, t.schedule, t.layout, [](const work_region& r) {
      EXPECT_EQ(r.shared_b, nullptr);
    });
  }
}

}  // namespace
