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
// Progress bound. Every wait tests its requests and sleeps in between; when
// none of them completes for the bound (VANTOR_MPI_TIMEOUT seconds, 30 by
// default), the rank has lost contact with the peer of the oldest request
// still open. A rank other than 0 tells rank 0 so and waits on. Rank 0, once
// its own wait has stalled for the bound and 2 s more (time for the others'
// reports), names as lost a rank that some rank waits for and that has not
// reported itself (a rank that reports is alive), or else its own peer: it
// writes one line ("vantor_mpi: rank 2: lost contact with rank 3: ...") and
// ends the job with exit_lost_contact through MPI_Abort, which makes mpirun
// stop every rank it can reach. A rank that cannot reach rank 0 writes its
// own line 10 s + its rank number of seconds (at most 20) after the bound,
// so that the first such line ends the job. A rank still there 5 s after
// its MPI_Abort ends itself. mpirun itself ends only once TCP on its host
// gives up on the lost host's daemon (net.ipv4.tcp_retries2; see
// docs/many-machines.md).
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

// The progress bound from VANTOR_MPI_TIMEOUT (unset: 30 s). False with
// *message for a value that is not a number of seconds above 0.
bool read_progress_bound(const char* text, double* seconds,
                         std::string* message);

int world_rank();
int world_size();
const char* program_name();

// Requests waited on together, each with the rank it talks to.
struct request_set {
  std::vector<MPI_Request> requests;
  std::vector<int> peers;
  void add(MPI_Request request, int peer);
  void clear();
};

// Sends or receives `bytes` bytes in pieces below 2 GiB, adding a request per
// piece to `set`.
int post_send(const void* data, size_t bytes, int peer, int tag,
              request_set* set);
int post_receive(void* data, size_t bytes, int peer, int tag, request_set* set);

// Waits for every request of `set` under the progress bound; `what` names the
// wait in the line a lost contact writes. Returns MPI_SUCCESS or the MPI
// error of a request; never returns after a lost contact. Adds the seconds
// spent to *waited_seconds when given.
int wait_bounded(request_set* set, const char* what,
                 double* waited_seconds = nullptr);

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

// What decides the distribution, agreed before anything depends on it: the
// argument count, N and each_block_width, and the grid setting. Returns
// exit_ok when every rank was given the same; otherwise rank 0 has written
// one line naming the first rank that differs and what differs, and every
// rank returns exit_bad_arguments.
int agree_on_arguments(int argc, char** argv, const char* grid_setting);

// One line "<program>: rank <r>: <message>" from this rank (write_failure).
void write_line(const std::string& message);

// An MPI error code as text.
std::string mpi_error_text(int code);
