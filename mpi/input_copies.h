// SPDX-License-Identifier: BSD-3-Clause
// That the ranks read the same inputs: the inputs may be a copy on each
// node, so each rank reads, besides its own part of every input, its
// partner's part too (from its own copy), for a checksum only, and rank 0
// compares every rank's checksum of its partner's part with the partner's
// own. Used by vantor_mpi (its tiles) and vantor_scalapack (its library's
// parts).
#pragma once

#include <cstdint>
#include <string>

#include "platform/text.h"

// What one rank tells rank 0 about its readings of the three inputs (A, B
// and the reference): the checksums of its own parts and of its partner's,
// read from its own copies.
struct input_reading {
  int32_t partner;
  int32_t pad;
  uint64_t own[3];
  uint64_t partners[3];
};

// The partner whose parts this rank (`rank` of `rank_num`) reads a second
// time: the next rank (in rank order, cyclically) on another host, or the
// next rank when every rank runs on this one. Hosts are told apart by their
// processor names. A failed exchange is *result (exit_no_resources), the
// rank itself then.
int choose_input_partner(int rank, int rank_num, failure* result);

// Rank 0 compares every rank's reading of its partner's parts with the
// partner's own; the first difference is rank 0's failure, exit_bad_input,
// with the reason `difference(m, partner, reader, partner's checksum,
// reader's checksum)` gives for input m. Every rank takes part (a gather).
failure compare_input_readings(
    int rank, int rank_num, const input_reading& mine,
    std::string (*difference)(const void* context, int m, int partner,
                              int reader, uint64_t own, uint64_t theirs),
    const void* context);
