// SPDX-License-Identifier: BSD-3-Clause
// The worker layer's side of a kernel that runs whole regions: the regions
// of every worker's share under each schedule cover every C block exactly
// once; the packed B the product's workers share is one copy while they
// run, each piece packed by exactly one of them and read only once
// complete, and a later product gets a fresh copy.
#include <gtest/gtest.h>

#include <algorithm>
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
    for (work_schedule schedule :
         {work_schedule::rows, work_schedule::tiles, work_schedule::strips,
          work_schedule::guided, work_schedule::automatic}) {
      std::vector<int> seen(size_t(s.rows) * size_t(s.cols), 0);
      // Guided claims from the product's share: one held for all workers.
      product_share share;
      for (int32_t p = 0; p < s.workers; ++p) {
        mul_task task{&a.m, &b.m, &c.m, p, s.workers, 0, 1};
        task.share = &share;
        run_share_regions(
            &task, schedule, shared_layout{}, [&](const work_region& r) {
              EXPECT_LT(r.row_begin, r.row_end);
              EXPECT_LT(r.col_begin, r.col_end);
              EXPECT_EQ(r.workers, s.workers);
              EXPECT_EQ(r.shared_b, nullptr);
              if (schedule != work_schedule::tiles) {
                EXPECT_EQ(r.col_begin, 0);
                EXPECT_EQ(r.col_end, s.cols);
              }
              // Blocks of one row: rows are block rows.
              const int32_t I0 = std::max(r.row_begin, r.c_row_begin);
              const int32_t I1 = std::min(r.row_end, r.c_row_end);
              EXPECT_LT(I0, I1);
              for (int32_t I = I0; I < I1; ++I)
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

// Strips on blocks of several rows: each region's block rows are exactly
// those its rows of C fall in, and every row of C is in one region.
TEST(ShareRegions, StripsCoverEveryRowOnceWithinTheirBlockRows) {
  for (int32_t E : {1, 4, 7})
    for (int32_t rows : {1, 10, 23})
      for (int32_t grain : {1, 3, 6})
        for (int32_t workers : {1, 2, 3, 5, 16}) {
          const int32_t block_rows = (rows + E - 1) / E;
          std::vector<matrix_block> a_blocks, c_blocks;
          for (int32_t I = 0; I < block_rows; ++I) {
            const int32_t h = std::min(E, rows - I * E);
            for (int32_t K = 0; K < 2; ++K)
              a_blocks.push_back(matrix_block{E, h, nullptr});
            c_blocks.push_back(matrix_block{3, h, nullptr});
          }
          std::vector<matrix_block> b_blocks(2, matrix_block{3, E, nullptr});
          block_matrix a{2 * E, rows, 2, block_rows, a_blocks.data()};
          block_matrix b{3, 2 * E, 1, 2, b_blocks.data()};
          block_matrix c{3, rows, 1, block_rows, c_blocks.data()};
          std::vector<int> seen(size_t(rows), 0);
          for (int32_t p = 0; p < workers; ++p) {
            mul_task task{&a, &b, &c, p, workers, 0, 1};
            int regions = 0;
            run_share_regions(
                &task, work_schedule::strips, shared_layout{0, 0, grain},
                [&](const work_region& r) {
                  ++regions;
                  EXPECT_EQ(r.c_row_begin % grain, 0);
                  EXPECT_EQ(r.row_begin, r.c_row_begin / E);
                  EXPECT_EQ(r.row_end, (r.c_row_end - 1) / E + 1);
                  EXPECT_EQ(r.col_begin, 0);
                  EXPECT_EQ(r.col_end, 1);
                  for (int32_t i = r.c_row_begin; i < r.c_row_end; ++i)
                    ++seen[size_t(i)];
                });
            EXPECT_LE(regions, 1);
          }
          for (int32_t i = 0; i < rows; ++i)
            EXPECT_EQ(seen[size_t(i)], 1)
                << "E " << E << ", " << rows << " rows, grain " << grain << ", "
                << workers << " workers, row " << i;
        }
}

std::atomic<int> pauses{0};
void slow_packer() {
  pauses.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Workers on threads at once under tiles and strips: one copy for all of
// them; each worker first packs its share of the pieces ahead (as the
// first region asks), then reads every piece; every piece packed once
// (after a pause, while the others go on or wait) and seen complete by
// every reader; the copy is gone when they are done, so the next product
// packs again. The workers with work leave only once all of them have
// entered: one that has not entered yet when all the others have left
// makes a copy of its own (and packs it all again), however late a
// loaded machine starts it.
TEST(ShareRegions, OneSharedCopyPackedOncePerPiece) {
  const int32_t rows = 6, cols = 5, workers = 7;
  const shared_layout layout{3, 64};
  block_grid a(rows, 3), b(3, cols), c(rows, cols);
  shared_pack_pause = &slow_packer;
  int product = 0;
  for (work_schedule schedule : {work_schedule::tiles, work_schedule::strips})
    for (int round = 0; round < 2; ++round, ++product) {
      pauses = 0;
      std::atomic<int> packs{0}, torn{0}, ahead{0};
      std::atomic<int32_t> waiting{workers};
      // The workers that get regions, and those of them that have entered.
      int32_t busy = 0;
      for (int32_t p = 0; p < workers; ++p) {
        mul_task task{&a.m, &b.m, &c.m, p, workers, 0, 1};
        bool any = false;
        run_share_regions(&task, schedule, shared_layout{},
                          [&](const work_region&) { any = true; });
        busy += any ? 1 : 0;
      }
      std::atomic<int32_t> entered{0};
      std::vector<const shared_pieces*> copies(workers, nullptr);
      std::vector<std::thread> threads;
      for (int32_t p = 0; p < workers; ++p)
        threads.emplace_back([&, p] {
          mul_task task{&a.m, &b.m, &c.m, p, workers, 0, 1};
          waiting.fetch_sub(1);
          while (waiting.load() > 0) std::this_thread::yield();
          bool first = true;
          run_share_regions(&task, schedule, layout, [&](const work_region& r) {
            ASSERT_NE(r.shared_b, nullptr);
            copies[size_t(p)] = r.shared_b;
            const auto fill = [&](int32_t q, int32_t U, float* out) {
              packs.fetch_add(1);
              // A slow packer: nobody may read before it is done.
              std::this_thread::sleep_for(std::chrono::microseconds(500));
              for (size_t i = 0; i < layout.piece_floats; ++i)
                out[i] = float(q * 100 + U + product);
            };
            // Only the first region packs ahead, the worker's share.
            EXPECT_EQ(r.pack_part_num, first ? workers : 0);
            if (first) {
              EXPECT_EQ(r.pack_part, p);
            }
            first = false;
            for (int32_t i = r.pack_part; r.pack_part_num > 0 && i < 3 * cols;
                 i += r.pack_part_num)
              pack_shared_piece_ahead(*r.shared_b, i / cols, i % cols,
                                      [&](float* out) {
                                        ahead.fetch_add(1);
                                        fill(i / cols, i % cols, out);
                                      });
            // Every piece of the product, as a kernel reading all of B.
            for (int32_t q = 0; q < 3; ++q)
              for (int32_t U = 0; U < cols; ++U) {
                const float* piece = shared_piece(
                    *r.shared_b, q, U, [&](float* out) { fill(q, U, out); });
                for (size_t i = 0; i < layout.piece_floats; ++i)
                  if (piece[i] != float(q * 100 + U + product))
                    torn.fetch_add(1);
              }
            if (r.pack_part_num > 0) {
              // Bounded, so that a worker that failed above cannot hang it.
              entered.fetch_add(1);
              const auto give_up =
                  std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (entered.load() < busy &&
                     std::chrono::steady_clock::now() < give_up)
                std::this_thread::yield();
            }
          });
        });
      for (std::thread& t : threads) t.join();
      const char* name = work_schedule_name(schedule);
      EXPECT_EQ(packs.load(), 3 * cols) << name << " product " << product;
      EXPECT_GT(ahead.load(), 0) << name;
      EXPECT_EQ(pauses.load(), 3 * cols) << name;
      EXPECT_EQ(torn.load(), 0) << name;
      for (const shared_pieces* copy : copies) {
        if (copy != nullptr) {
          EXPECT_EQ(copy, copies[0]);
        }
      }
    }
  shared_pack_pause = nullptr;
}

// Nothing to share, one worker, or the rows schedule: no copy, nothing to
// pack ahead.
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
        no_copy_case{work_schedule::strips, 1, shared_layout{2, 16}},
        no_copy_case{work_schedule::rows, 3, shared_layout{2, 16}},
        // One worker, and 4 block rows over 2 workers with a copy of B
        // far larger than any cache: auto is rows.
        no_copy_case{work_schedule::automatic, 1, shared_layout{2, 16}},
        no_copy_case{work_schedule::automatic, 2,
                     shared_layout{2, size_t{1} << 26}}}) {
    mul_task task{&a.m, &b.m, &c.m, 0, t.workers, 0, 1};
    run_share_regions(&task, t.schedule, t.layout, [](const work_region& r) {
      EXPECT_EQ(r.shared_b, nullptr);
      EXPECT_EQ(r.pack_part_num, 0);
    });
  }
}

}  // namespace

namespace {

// The copy held for the whole product (as the driver holds it): a worker
// that starts only after every other one has ended packs nothing again
// and reads the same copy; under guided it finds no rows left. Readied
// again, the next product packs every piece afresh.
TEST(ShareRegions, HeldCopyIsNeverPackedTwiceEvenForALateWorker) {
  const int32_t rows = 8, cols = 5, workers = 4, chunks = 3;
  const shared_layout layout{size_t(chunks), 64, 1};
  block_grid a(rows, 3), b(3, cols), c(rows, cols);
  for (work_schedule schedule :
       {work_schedule::tiles, work_schedule::strips, work_schedule::guided}) {
    std::vector<mul_task> tasks;
    for (int32_t p = 0; p < workers; ++p)
      tasks.push_back(mul_task{&a.m, &b.m, &c.m, p, workers, 0, 1});
    product_share share;
    for (int product = 0; product < 2; ++product) {
      ready_product_share_as(&share, tasks.data(), workers, schedule, layout);
      ASSERT_NE(share.pieces.floats, nullptr);
      std::atomic<int> packs{0};
      std::vector<int> late_regions(1, 0);
      const auto run_worker = [&](int32_t p, int* regions) {
        run_share_regions(
            &tasks[size_t(p)], schedule, layout, [&](const work_region& r) {
              ++*regions;
              EXPECT_EQ(r.shared_b, &share.pieces);
              const auto fill = [&](float* out) {
                packs.fetch_add(1);
                out[0] = float(product + 1);
              };
              for (int32_t i = r.pack_part;
                   r.pack_part_num > 0 && i < chunks * cols;
                   i += r.pack_part_num)
                pack_shared_piece_ahead(*r.shared_b, i / cols, i % cols, fill);
              for (int32_t q = 0; q < chunks; ++q)
                for (int32_t U = 0; U < cols; ++U)
                  EXPECT_EQ(shared_piece(*r.shared_b, q, U, fill)[0],
                            float(product + 1));
            });
      };
      std::vector<int> regions(size_t(workers), 0);
      std::vector<std::thread> threads;
      for (int32_t p = 0; p + 1 < workers; ++p)
        threads.emplace_back(run_worker, p, &regions[size_t(p)]);
      for (std::thread& t : threads) t.join();
      const int before = packs.load();
      run_worker(workers - 1, &late_regions[0]);
      const char* name = work_schedule_name(schedule);
      EXPECT_EQ(before, chunks * cols) << name << " product " << product;
      EXPECT_EQ(packs.load(), chunks * cols) << name << " product " << product;
      if (schedule == work_schedule::guided) {
        EXPECT_EQ(late_regions[0], 0) << "every row was claimed already";
      } else {
        EXPECT_EQ(late_regions[0], 1) << name;
      }
    }
    release_product_share(&share);
  }
}

}  // namespace
