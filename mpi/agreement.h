// SPDX-License-Identifier: BSD-3-Clause
// How the ranks of vantor_mpi agree, and how a rank that stops answering
// ends the run.
//
// Every exchange is point to point with a known peer, so that a rank that
// waits knows whom it waits for. A step's outcome is agreed through rank 0:
// each rank sends its status, rank 0 replies with the lowest failing rank and
// its status; that rank writes its one line and every rank ends with that
// status.
//
// Progress bound. Progress is bytes arriving: every wait tests its requests
// and sleeps in between, and each rank keeps, per peer, when a message from
// it last arrived (panels move in chunks of panel_chunk_bytes, so that a
// slow link shows its bytes chunk by chunk; mpi/distributed_run.h). A wait
// in which no request completes for the bound (VANTOR_MPI_TIMEOUT seconds, 30
// by default) has lost contact with its suspect: of the peers of its open
// requests, the one heard from longest ago. A request that fails (TCP gave up
// on the peer) is never progress: its peer is the suspect at once, and the
// wait never returns.
//
// A rank other than 0 that lost contact tells rank 0 whom it suspects and
// since when it has not heard from it, and waits on. Rank 0 decides once its
// own wait has stalled for the bound, at once when a rank reports a failed
// request or when every rank but one has reported, and otherwise after the
// bound and 2 s more: a rank that reports is alive, so the lost rank is a
// suspect that has not reported (rank 0's own suspect when it is one of
// those; failing that the unreported rank rank 0 heard from longest ago). It
// writes one line naming the rank that went silent and how long ago it was
// last heard from ("vantor_mpi: rank 2: lost contact with rank 3: no progress
// for 5 s waiting for panel 1 of A and B; last heard from 5.2 s ago") and
// ends the job with exit_lost_contact through MPI_Abort, which makes mpirun
// stop every rank it can reach. A rank that cannot reach rank 0 writes its
// own line 10 s + its rank number of seconds (at most 20) after the bound,
// naming its own suspect, so that the first such line ends the job. A rank
// still there 5 s after its MPI_Abort ends itself. mpirun itself ends only
// once TCP on its host gives up on the lost host's daemon
// (net.ipv4.tcp_retries2; see docs/many-machines.md).
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"

// A status of vantor_mpi beyond the block programs' run_exit values.
constexpr int exit_lost_contact = 7;

// Sets the program name, the world's rank and size, and the progress bound
// (seconds, > 0) for everything below. Call once after MPI_Init.
void start_agreement(const char* program, double bound_seconds);

// The progress bound from VANTOR_MPI_TIMEOUT (unset: 30 s): decimal digits,
// optionally a point and more digits ("5", "2.5"), above 0 and at most
// 1000000. Anything else (blanks, a sign, an exponent, hex, "inf") is false
// with *message, one line.
bool read_progress_bound(const char* text, double* seconds,
                         std::string* message);

int world_rank();
int world_size();
const char* program_name();

// Requests waited on together, each with the rank it talks to and whether it
// receives (a receive that completes is its peer heard from).
struct request_set {
  std::vector<MPI_Request> requests;
  std::vector<int> peers;
  std::vector<bool> receives;
  void add(MPI_Request request, int peer, bool receive = false);
  void clear();
};

// Sends or receives `bytes` bytes in pieces below 2 GiB, adding a request per
// piece to `set`.
int post_send(const void* data, size_t bytes, int peer, int tag,
              request_set* set);
int post_receive(void* data, size_t bytes, int peer, int tag, request_set* set);

// Waits for every request of `set` under the progress bound; `what` names the
// wait in the line a lost contact writes. Returns MPI_SUCCESS, or an MPI
// error that belongs to no request; never returns after a lost contact (a
// failed request is one). Adds the seconds spent to *waited_seconds when
// given.
int wait_bounded(request_set* set, const char* what,
                 double* waited_seconds = nullptr);

// The clock of a wait made of several calls of wait_some_bounded: the stall
// runs from the last request that completed in any of them.
struct progress_clock {
  double last_progress;  // monotonic seconds
  bool reported;         // this stall has been reported to rank 0
};
progress_clock start_progress_clock();

// Waits, under the progress bound kept in *clock, until at least one open
// request of `set` completes, and appends the indices of those that did to
// *completed (their requests are then MPI_REQUEST_NULL; the set keeps its
// size, so that indices stay valid while requests are added). Returns
// MPI_SUCCESS at once when none is open. Errors as wait_bounded.
int wait_some_bounded(request_set* set, const char* what, progress_clock* clock,
                      std::vector<int>* completed);

// The agreement at the end of a step (collective over the world): returns
// exit_ok on every rank when every rank passed, otherwise the status of the
// lowest failing rank, which has written "<program>: rank <r>: <message>".
// `all_arrived`, when given, is called on rank 0 once every rank's status is
// in (the closing of the timed window reads the counter there).
int agree(const failure& mine, void (*all_arrived)(void*) = nullptr,
          void* context = nullptr);

// Rank 0's bytes to every rank (collective; bounded). Returns MPI_SUCCESS or
// an MPI error.
int share_from_rank0(void* data, size_t bytes, const char* what);

// Every rank's `bytes` bytes to rank 0, in rank order into `all` (R * bytes
// on rank 0; unused elsewhere). Collective; bounded.
int gather_to_rank0(const void* mine, size_t bytes, void* all,
                    const char* what);

// The digest of C (driver/digest.h) from every rank's part of it, added up
// on rank 0 into *total (collective; bounded). A failed gather is
// exit_no_resources.
failure sum_digest_parts(uint64_t part, int rank_num, uint64_t* total);

// What decides the distribution and the output, agreed before anything
// depends on it: the argument count, N and each_block_width, the grid
// setting and the digest setting (VANTOR_DIGEST). Returns
// exit_ok when every rank was given the same; otherwise rank 0 has written
// one line naming the first rank that differs and what differs, and every
// rank returns exit_bad_arguments.
int agree_on_arguments(int argc, char** argv, const char* grid_setting,
                       const char* digest_setting);

// One line "<program>: rank <r>: <message>" from this rank (write_failure).
void write_line(const std::string& message);

// An MPI error code as text.
std::string mpi_error_text(int code);
