// SPDX-License-Identifier: BSD-3-Clause
// The finer schedule (VANTOR_SCHEDULE=tiles): the C blocks (I, U), numbered
// I * cols + U, are cut into `part_num` contiguous ceiling shares, as
// part_share cuts block rows; worker p writes the blocks of share p, each
// over the whole depth, so every C block is written by exactly one worker
// in ascending K and C does not depend on the worker count.
//
//   rows x cols  workers  chunk  blocks per worker
//     16 x 16       14      19   0-18, 19-37, ..., 247-255 (13 full, 1 of 9)
//      3 x 4         5       3   0-2, 3-5, 6-8, 9-11, none
//      2 x 2         3       2   0-1 (row 0), 2-3 (row 1), none
//
// A share is walked as at most three rectangles of whole or part block
// rows: the end of its first row, the whole rows between, the start of its
// last row, in ascending order.
#pragma once

#include <cstdint>

#include "worker/part_range.h"

// Share `part` of the rows x cols C blocks over `part_num` workers, as
// block numbers [begin, end).
inline part_range tile_share(int32_t rows, int32_t cols, int32_t part,
                             int32_t part_num) {
  const int64_t count = int64_t{rows} * cols;
  const int64_t chunk = (count + part_num - 1) / part_num;
  const int64_t begin = int64_t{part} * chunk;
  if (begin >= count) {
    return part_range{static_cast<int32_t>(count), static_cast<int32_t>(count)};
  }
  const int64_t end = begin + chunk < count ? begin + chunk : count;
  return part_range{static_cast<int32_t>(begin), static_cast<int32_t>(end)};
}

// Calls rect(row_begin, row_end, col_begin, col_end) for the rectangles that
// make up the blocks [share.begin, share.end) of a C with `cols` block
// columns, ascending, none empty.
template <class rect_call>
void for_each_tile_rectangle(part_range share, int32_t cols, rect_call rect) {
  if (share.begin >= share.end || cols < 1) return;
  int32_t I = share.begin / cols;
  const int32_t U = share.begin % cols;
  const int32_t last_I = (share.end - 1) / cols;
  const int32_t last_end = (share.end - 1) % cols + 1;
  if (I == last_I) {
    rect(I, I + 1, U, last_end);
    return;
  }
  if (U > 0) {
    rect(I, I + 1, U, cols);
    ++I;
  }
  if (last_end == cols) {
    rect(I, last_I + 1, 0, cols);
    return;
  }
  if (I < last_I) rect(I, last_I, 0, cols);
  rect(last_I, last_I + 1, 0, last_end);
}
