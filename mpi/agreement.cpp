// SPDX-License-Identifier: BSD-3-Clause
#include "mpi/agreement.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "driver/driver.h"
#include "platform/text.h"

namespace {

const char* program = "vantor_mpi";
int rank = 0;
int rank_num = 1;
double bound = 30.0;

// Tags of the exchanges of this file; the panels and the check use others.
constexpr int tag_status = 101;
constexpr int tag_verdict = 102;
constexpr int tag_share = 103;
constexpr int tag_lost = 105;
constexpr int tag_gather = 106;

// Rank 0's grace after the bound, in which the other ranks' reports come in,
// and the others' own (plus one second per rank number, at most 20).
constexpr double rank0_grace = 2.0;
constexpr double other_grace = 10.0;

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// When a message from each rank last arrived here (monotonic seconds).
std::vector<double>& heard() {
  static std::vector<double> times;
  return times;
}

void heard_from(int peer, double now) {
  if (peer >= 0 && peer < static_cast<int>(heard().size()))
    heard()[static_cast<size_t>(peer)] = now;
}

double silent_for(int peer, double now) {
  if (peer < 0 || peer >= static_cast<int>(heard().size())) return 0.0;
  return now - heard()[static_cast<size_t>(peer)];
}

// What a rank that lost contact tells rank 0: whom it suspects, how long it
// had not heard from it, and whether a request to it failed.
struct lost_report {
  int32_t reporter;
  int32_t peer;
  int32_t failed;
  int32_t pad;
  double silent;   // seconds, when sent
  double arrived;  // rank 0's clock when it arrived (set there)
  char what[88];
};

std::string lost_text(int reporter, int peer, const char* what, double silent,
                      bool failed) {
  if (peer < 0)
    return format_text(
        "rank %d: lost contact with the other ranks: no progress for %g s "
        "waiting for %s",
        reporter, bound, what);
  return format_text(
      "rank %d: lost contact with rank %d: %s waiting for %s; last heard from "
      "%.1f s ago",
      reporter, peer,
      failed ? "the connection failed"
             : format_text("no progress for %g s", bound).c_str(),
      what, silent);
}

// The seconds MPI_Abort may take before the rank ends its own process.
constexpr unsigned abort_grace = 5;

void exit_lost_contact_now(int) { _exit(exit_lost_contact); }

// Writes the line, gives it time to reach mpirun and ends the job. MPI_Abort
// tells mpirun the status, and mpirun stops every rank it can reach; should
// MPI_Abort not return or end the process (its daemon cut off from mpirun),
// the rank ends itself after abort_grace seconds all the same.
[[noreturn]] void end_lost(const std::string& line) {
  write_failure(program, failure{exit_lost_contact, line});
  const timespec pause{0, 500000000};
  nanosleep(&pause, nullptr);
  struct sigaction action {};
  action.sa_handler = exit_lost_contact_now;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(abort_grace);
  MPI_Abort(MPI_COMM_WORLD, exit_lost_contact);
  _exit(exit_lost_contact);
}

// Rank 0: the reports of the other ranks that lost contact, kept until rank
// 0 itself decides whom the job lost.
std::vector<lost_report>& reports() {
  static std::vector<lost_report> kept;
  return kept;
}

bool reported(int peer) {
  for (const lost_report& r : reports())
    if (r.reporter == peer) return true;
  return false;
}

// Seconds since the report's suspect was last heard from by its reporter.
double report_silence(const lost_report& r, double now) {
  return r.silent + (now - r.arrived);
}

// Rank 0's decision, made with what it knows now (see agreement.h).
[[noreturn]] void end_as_rank0(int own_peer, bool own_failed, const char* what,
                               double now) {
  // A failed request names its peer.
  if (own_failed)
    end_lost(lost_text(0, own_peer, what, silent_for(own_peer, now), true));
  for (const lost_report& r : reports())
    if (r.failed && r.peer > 0 && !reported(r.peer))
      end_lost(
          lost_text(r.reporter, r.peer, r.what, report_silence(r, now), true));
  // Rank 0's own suspect, when it has not reported itself.
  if (own_peer > 0 && !reported(own_peer))
    end_lost(lost_text(0, own_peer, what, silent_for(own_peer, now), false));
  // A suspect of another rank that has not reported, heard from longest ago.
  const lost_report* named = nullptr;
  for (const lost_report& r : reports())
    if (r.peer > 0 && !reported(r.peer) &&
        (named == nullptr ||
         report_silence(r, now) > report_silence(*named, now)))
      named = &r;
  if (named != nullptr)
    end_lost(lost_text(named->reporter, named->peer, named->what,
                       report_silence(*named, now), false));
  // The unreported rank heard from longest ago here.
  int quiet = -1;
  for (int q = 1; q < rank_num; ++q)
    if (!reported(q) &&
        (quiet < 0 || silent_for(q, now) > silent_for(quiet, now)))
      quiet = q;
  if (quiet < 0) quiet = own_peer;
  end_lost(lost_text(0, quiet, what, silent_for(quiet, now), false));
}

// Rank 0 takes the reports that came in: 2 when they decide the lost rank
// on their own (a rank reported a failed request), 1 when every rank but
// one reported (which decides once rank 0's own wait stalls), otherwise 0.
int take_reports(double now) {
  for (;;) {
    int pending = 0;
    MPI_Status status;
    if (MPI_Iprobe(MPI_ANY_SOURCE, tag_lost, MPI_COMM_WORLD, &pending,
                   &status) != MPI_SUCCESS ||
        !pending)
      break;
    lost_report report{};
    MPI_Recv(&report, sizeof report, MPI_BYTE, status.MPI_SOURCE, tag_lost,
             MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    report.what[sizeof report.what - 1] = '\0';
    report.arrived = now;
    heard_from(status.MPI_SOURCE, now);
    reports().push_back(report);
  }
  int silent_ranks = 0;
  bool failed = false;
  for (int q = 1; q < rank_num; ++q) silent_ranks += !reported(q);
  for (const lost_report& r : reports())
    failed |= r.failed && r.peer > 0 && !reported(r.peer);
  if (failed) return 2;
  return rank_num > 2 && silent_ranks == 1 ? 1 : 0;
}

// Of the open requests' peers, the one heard from longest ago.
int suspect_of(const request_set& set, double now) {
  int suspect = -1;
  for (size_t i = 0; i < set.requests.size(); ++i) {
    if (set.requests[i] == MPI_REQUEST_NULL) continue;
    const int peer = set.peers[i];
    if (suspect < 0 || silent_for(peer, now) > silent_for(suspect, now))
      suspect = peer;
  }
  return suspect;
}

// A wait that lost contact with `peer` (`failed`: a request to it failed;
// otherwise nothing completed for the bound since stall_start). Rank 0
// decides when it may (see agreement.h); another rank reports to rank 0
// once, then writes its own line after its grace. Returns only while
// waiting on is still the thing to do.
void on_lost(int peer, bool failed, const char* what, double stall_start,
             double now, bool* reported_already) {
  static MPI_Request report_request = MPI_REQUEST_NULL;
  static lost_report report;
  const double stalled = now - stall_start;
  if (rank == 0) {
    if (failed || take_reports(now) > 0 || stalled >= bound + rank0_grace)
      end_as_rank0(peer, failed, what, now);
    return;
  }
  if (report_request != MPI_REQUEST_NULL) {
    int sent = 0;
    MPI_Test(&report_request, &sent, MPI_STATUS_IGNORE);
  }
  // Every rank that lost contact reports, also one that waits for rank 0
  // itself: a rank that reports is alive.
  if (!*reported_already && report_request == MPI_REQUEST_NULL) {
    *reported_already = true;
    report = lost_report{};
    report.reporter = rank;
    report.peer = peer;
    report.failed = failed ? 1 : 0;
    report.silent = silent_for(peer, now);
    std::snprintf(report.what, sizeof report.what, "%s", what);
    MPI_Isend(&report, sizeof report, MPI_BYTE, 0, tag_lost, MPI_COMM_WORLD,
              &report_request);
  }
  const double own = other_grace + (rank < 20 ? rank : 20);
  if (stalled >= (failed ? own : bound + own))
    end_lost(lost_text(rank, peer, what, silent_for(peer, now), failed));
}

// After a failed request: the wait never returns. Rank 0 decides at once;
// another rank reports and waits for its grace, taking part in nothing else.
[[noreturn]] void lost_for_good(int peer, const char* what) {
  const double since = now_seconds();
  bool reported_already = false;
  for (;;) {
    on_lost(peer, true, what, since, now_seconds(), &reported_already);
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

void start_agreement(const char* name, double bound_seconds) {
  program = name;
  bound = bound_seconds;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &rank_num);
  heard().assign(static_cast<size_t>(rank_num), now_seconds());
}

bool read_progress_bound(const char* text, double* seconds,
                         std::string* message) {
  *seconds = 30.0;
  if (text == nullptr) return true;
  // Decimal digits, then optionally a point and at least one more digit.
  const char* p = text;
  while (*p >= '0' && *p <= '9') ++p;
  bool form = p != text;
  if (form && *p == '.') {
    const char* fraction = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    form = p != fraction;
  }
  form = form && *p == '\0' && p - text <= 32;
  const double value = form ? std::strtod(text, nullptr) : 0.0;
  if (!form || !(value > 0.0) || value > 1e6) {
    *message = format_text(
        "VANTOR_MPI_TIMEOUT is \"%s\"; it must be a number of seconds above 0 "
        "and at most 1000000, in digits with an optional decimal point (5, "
        "2.5)",
        text);
    return false;
  }
  *seconds = value;
  return true;
}

int world_rank() { return rank; }
int world_size() { return rank_num; }
const char* program_name() { return program; }

void request_set::add(MPI_Request request, int peer, bool receive) {
  requests.push_back(request);
  peers.push_back(peer);
  receives.push_back(receive);
}

void request_set::clear() {
  requests.clear();
  peers.clear();
  receives.clear();
}

namespace {
constexpr size_t piece_bytes = size_t{1} << 30;
}

int post_send(const void* data, size_t bytes, int peer, int tag,
              request_set* set) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t at = 0; at < bytes; at += piece_bytes) {
    const size_t n = bytes - at < piece_bytes ? bytes - at : piece_bytes;
    MPI_Request request;
    const int rc = MPI_Isend(p + at, static_cast<int>(n), MPI_BYTE, peer, tag,
                             MPI_COMM_WORLD, &request);
    if (rc != MPI_SUCCESS) return rc;
    set->add(request, peer);
  }
  return MPI_SUCCESS;
}

int post_receive(void* data, size_t bytes, int peer, int tag,
                 request_set* set) {
  auto* p = static_cast<unsigned char*>(data);
  for (size_t at = 0; at < bytes; at += piece_bytes) {
    const size_t n = bytes - at < piece_bytes ? bytes - at : piece_bytes;
    MPI_Request request;
    const int rc = MPI_Irecv(p + at, static_cast<int>(n), MPI_BYTE, peer, tag,
                             MPI_COMM_WORLD, &request);
    if (rc != MPI_SUCCESS) return rc;
    set->add(request, peer, true);
  }
  return MPI_SUCCESS;
}

progress_clock start_progress_clock() {
  return progress_clock{now_seconds(), false};
}

// Tests without pause a few times (the exchanges of an agreement are short),
// then with pauses that grow from 10 us to 200 us: a chunk that arrives soon
// is passed on soon, and a wait beside the workers does not keep a core
// busy.
int wait_some_bounded(request_set* set, const char* what, progress_clock* clock,
                      std::vector<int>* completed) {
  const int count = static_cast<int>(set->requests.size());
  int open = 0;
  for (MPI_Request r : set->requests) open += r != MPI_REQUEST_NULL;
  if (open == 0) return MPI_SUCCESS;
  std::vector<int> done(static_cast<size_t>(count));
  std::vector<MPI_Status> statuses(static_cast<size_t>(count));
  long pause_ns = 10000;
  for (int tries = 0;; ++tries) {
    int n = 0;
    const int rc = MPI_Testsome(count, set->requests.data(), &n, done.data(),
                                statuses.data());
    const double now = now_seconds();
    if (rc != MPI_SUCCESS && rc != MPI_ERR_IN_STATUS) return rc;
    if (n != MPI_UNDEFINED && n > 0) {
      for (int k = 0; k < n; ++k) {
        const int i = done[static_cast<size_t>(k)];
        const int peer = set->peers[static_cast<size_t>(i)];
        // A request that failed is no progress: its peer is gone.
        if (rc == MPI_ERR_IN_STATUS &&
            statuses[static_cast<size_t>(k)].MPI_ERROR != MPI_SUCCESS)
          lost_for_good(peer, what);
        // Bytes from the peer arrived (a receive), or the peer took them (a
        // send): both are progress, and a receive is the peer heard from.
        if (set->receives[static_cast<size_t>(i)]) heard_from(peer, now);
        completed->push_back(i);
      }
      clock->last_progress = now;
      clock->reported = false;
      return MPI_SUCCESS;
    }
    if (rank == 0) {
      const int decided = take_reports(now);
      if (decided == 2 || (decided == 1 && now - clock->last_progress >= bound))
        end_as_rank0(suspect_of(*set, now), false, what, now);
    }
    if (now - clock->last_progress >= bound)
      on_lost(suspect_of(*set, now), false, what, clock->last_progress, now,
              &clock->reported);
    if (tries > 64) {
      const timespec pause{0, pause_ns};
      nanosleep(&pause, nullptr);
      pause_ns = pause_ns < 100000 ? 2 * pause_ns : 200000;
    }
  }
}

int wait_bounded(request_set* set, const char* what, double* waited_seconds) {
  const double begin = now_seconds();
  progress_clock clock = start_progress_clock();
  std::vector<int> completed;
  int rc = MPI_SUCCESS;
  for (;;) {
    bool open = false;
    for (MPI_Request r : set->requests) open |= r != MPI_REQUEST_NULL;
    if (!open) break;
    rc = wait_some_bounded(set, what, &clock, &completed);
    if (rc != MPI_SUCCESS) break;
  }
  if (waited_seconds != nullptr) *waited_seconds += now_seconds() - begin;
  set->clear();
  return rc;
}

void write_line(const std::string& message) {
  write_failure(program, failure{1, format_text("rank %d: ", rank) + message});
}

std::string mpi_error_text(int code) {
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) return "MPI error";
  return std::string(text, static_cast<size_t>(length));
}

int agree(const failure& mine, void (*all_arrived)(void*), void* context) {
  // verdict[0]: the agreed status, verdict[1]: the rank that writes its line.
  int32_t verdict[2] = {exit_ok, -1};
  int32_t status = mine.status;
  request_set set;
  int rc = MPI_SUCCESS;
  if (rank == 0) {
    std::vector<int32_t> statuses(static_cast<size_t>(rank_num), exit_ok);
    statuses[0] = status;
    for (int r = 1; r < rank_num && rc == MPI_SUCCESS; ++r)
      rc = post_receive(&statuses[r], sizeof(int32_t), r, tag_status, &set);
    if (rc == MPI_SUCCESS) rc = wait_bounded(&set, "the ranks' outcomes");
    if (all_arrived != nullptr) all_arrived(context);
    for (int r = 0; r < rank_num; ++r) {
      if (statuses[r] == exit_ok) continue;
      verdict[0] = statuses[r];
      verdict[1] = r;
      break;
    }
    if (rc == MPI_SUCCESS) {
      for (int r = 1; r < rank_num && rc == MPI_SUCCESS; ++r)
        rc = post_send(verdict, sizeof verdict, r, tag_verdict, &set);
      if (rc == MPI_SUCCESS) rc = wait_bounded(&set, "the ranks to hear");
    }
  } else {
    rc = post_send(&status, sizeof status, 0, tag_status, &set);
    if (rc == MPI_SUCCESS)
      rc = post_receive(verdict, sizeof verdict, 0, tag_verdict, &set);
    if (rc == MPI_SUCCESS) rc = wait_bounded(&set, "rank 0's verdict");
  }
  if (rc != MPI_SUCCESS) {
    // Without the exchange no rank can know the others' outcome; each says
    // what it knows and stops.
    write_line("cannot agree with the other ranks: " + mpi_error_text(rc) +
               (mine.status != exit_ok ? "; " + mine.message : ""));
    return mine.status != exit_ok ? mine.status : exit_no_resources;
  }
  if (verdict[1] == rank) write_line(mine.message);
  return verdict[0];
}

int share_from_rank0(void* data, size_t bytes, const char* what) {
  request_set set;
  int rc = MPI_SUCCESS;
  if (rank == 0) {
    for (int r = 1; r < rank_num && rc == MPI_SUCCESS; ++r)
      rc = post_send(data, bytes, r, tag_share, &set);
  } else {
    rc = post_receive(data, bytes, 0, tag_share, &set);
  }
  if (rc != MPI_SUCCESS) return rc;
  return wait_bounded(&set, what);
}

int gather_to_rank0(const void* mine, size_t bytes, void* all,
                    const char* what) {
  request_set set;
  int rc = MPI_SUCCESS;
  if (rank == 0) {
    auto* into = static_cast<unsigned char*>(all);
    std::memcpy(into, mine, bytes);
    for (int r = 1; r < rank_num && rc == MPI_SUCCESS; ++r)
      rc = post_receive(into + bytes * r, bytes, r, tag_gather, &set);
  } else {
    rc = post_send(mine, bytes, 0, tag_gather, &set);
  }
  if (rc != MPI_SUCCESS) return rc;
  return wait_bounded(&set, what);
}

namespace {

// FNV-1a over a string, to compare N between ranks without sending it.
uint64_t text_hash(const char* text) {
  uint64_t h = 1469598103934665603ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
       *p != 0; ++p) {
    h ^= *p;
    h *= 1099511628211ull;
  }
  return h;
}

// What rank r was given unlike rank 0, or "" when nothing differs. Fields:
// the argument count, a hash of N, each_block_width as read, a hash of the
// grid setting and of the digest setting (0 when unset).
constexpr int argument_fields = 5;

std::string argument_difference(int r, const int64_t* theirs,
                                const int64_t* mine) {
  static const char* const names[argument_fields] = {
      "the argument count", "N", "each_block_width", "VANTOR_GRID",
      "VANTOR_DIGEST"};
  for (int f = 0; f < argument_fields; ++f) {
    if (theirs[f] == mine[f]) continue;
    if (f == 0)
      return format_text("rank %d was given %lld arguments, rank 0 %lld", r,
                         static_cast<long long>(theirs[0] - 1),
                         static_cast<long long>(mine[0] - 1));
    if (f == 2)
      return format_text("rank %d was given each_block_width %lld, rank 0 %lld",
                         r, static_cast<long long>(theirs[2]),
                         static_cast<long long>(mine[2]));
    return format_text("rank %d was given another %s than rank 0", r, names[f]);
  }
  return std::string();
}

}  // namespace

int agree_on_arguments(int argc, char** argv, const char* grid_setting,
                       const char* digest_setting) {
  int64_t mine[argument_fields] = {argc, 0, 0, 0, 0};
  if (argc == 4) {
    mine[1] = static_cast<int64_t>(text_hash(argv[1]));
    mine[2] = read_count(argv[3]);
  }
  if (grid_setting != nullptr)
    mine[3] = static_cast<int64_t>(text_hash(grid_setting) | 1);
  if (digest_setting != nullptr)
    mine[4] = static_cast<int64_t>(text_hash(digest_setting) | 1);
  std::vector<int64_t> all(static_cast<size_t>(argument_fields * rank_num));
  const int rc =
      gather_to_rank0(mine, sizeof mine, all.data(), "the ranks' arguments");
  failure result;
  if (rc != MPI_SUCCESS)
    result = {exit_no_resources,
              "cannot exchange the arguments: " + mpi_error_text(rc)};
  for (int r = 1; rank == 0 && r < rank_num && result.status == exit_ok; ++r) {
    result.message = argument_difference(
        r, &all[static_cast<size_t>(argument_fields * r)], mine);
    if (!result.message.empty()) result.status = exit_bad_arguments;
  }
  return agree(result);
}

failure sum_digest_parts(uint64_t part, int rank_num, uint64_t* total) {
  std::vector<uint64_t> parts(static_cast<size_t>(rank_num));
  const int rc =
      gather_to_rank0(&part, sizeof part, parts.data(), "the digest's parts");
  if (rc != MPI_SUCCESS)
    return {exit_no_resources,
            "cannot gather the digest's parts: " + mpi_error_text(rc)};
  *total = 0;
  for (uint64_t p : parts) *total += p;
  return {};
}
