// SPDX-License-Identifier: BSD-3-Clause
// What the tests of the programs under mpirun share (vantor_mpi's and
// vantor_scalapack's): mpirun with the options a test run needs here, a
// program's own lines, and a fixture that runs one program under mpirun in a
// folder of inputs, with a wrapper that changes one rank's folder, limits or
// environment. Needs MPIRUN_PATH; the program is the fixture's.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "support/expectations.h"
#include "support/matrices.h"
#include "support/matrix_files.h"
#include "support/processes.h"

namespace {

const std::string usage(usage_text, usage_text_size);

// mpirun's options for a test run here (contract of the scripts): root
// allowed when running as root, more ranks than cores, no binding.
std::vector<std::string> mpirun_options() {
  std::vector<std::string> args;
  if (geteuid() == 0) args.push_back("--allow-run-as-root");
  args.insert(args.end(), {"--oversubscribe", "--bind-to", "none"});
  return args;
}

// mpirun's arguments for `ranks` ranks of `tail` (a program and its
// arguments), with each of `settings` (NAME=value) given to them by -x.
std::vector<std::string> mpirun_args(
    int ranks, const std::vector<std::string>& tail,
    const std::vector<std::string>& settings = {}) {
  std::vector<std::string> args = mpirun_options();
  args.insert(args.end(), {"-np", std::to_string(ranks)});
  for (const std::string& s : settings) args.insert(args.end(), {"-x", s});
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// The lines of the program named `program` on standard error, those that
// begin "program:" (mpirun adds a banner of its own when a rank ends with a
// status other than 0).
std::vector<std::string> program_lines(const std::string& err,
                                       const std::string& program) {
  const std::string prefix = program + ":";
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

// One program under mpirun, in a folder of its own (`dir`): `path` the
// program, `name` the name its lines on standard error begin with.
class MpirunTest : public ::testing::Test {
 protected:
  MpirunTest(std::string path, std::string name)
      : path_(std::move(path)), name_(std::move(name)) {}

  // `program` (empty: the fixture's) on `ranks` ranks with `settings` as
  // -x NAME=value, in `dir`, bounded by 60 s; `stdout_path`, when given,
  // takes mpirun's standard output.
  run_result mpi(int ranks, const std::vector<std::string>& tail,
                 const std::vector<std::string>& settings = {},
                 const std::string& program = "",
                 const char* stdout_path = nullptr) {
    std::vector<std::string> rest = {program.empty() ? path_ : program};
    rest.insert(rest.end(), tail.begin(), tail.end());
    return run_program(MPIRUN_PATH, mpirun_args(ranks, rest, settings),
                       dir.path, 60, stdout_path);
  }
  // One failure: mpirun ends with `status` within the time limit, nothing on
  // standard output, exactly one line of the program on standard error.
  void expect_one_line(const run_result& r, int status,
                       const std::string& part) {
    ASSERT_FALSE(r.timed_out) << "the run hung: " << r.err;
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = program_lines(r.err, name_);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
  // A wrapper that starts the program's rank `rank` in `folder`, every other
  // rank in the folder mpirun was started in; `limit_kib` also caps that
  // rank's address space (0: no cap) and `setting` (NAME=value) is exported
  // to it alone.
  std::string wrapper(int rank, const std::string& folder,
                      unsigned long long limit_kib = 0,
                      const std::string& setting = "") {
    const std::string path = dir.file("wrap.sh");
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "if [ \"$OMPI_COMM_WORLD_RANK\" = " << rank << " ]; then\n"
        << "  cd '" << folder << "' || exit 9\n";
    if (limit_kib != 0) out << "  ulimit -v " << limit_kib << " || exit 9\n";
    if (!setting.empty()) out << "  export " << setting << "\n";
    out << "fi\nexec '" << path_ << "' \"$@\"\n";
    out.close();
    chmod(path.c_str(), 0755);
    return path;
  }
  // mpirun with `groups` of ranks, each "-np n program args..." (MPMD), and
  // `options` (such as "-x NAME=value") for each group.
  run_result mpi_groups(const std::vector<std::vector<std::string>>& groups,
                        const std::vector<std::string>& options = {},
                        double timeout = 60) {
    std::vector<std::string> args = mpirun_options();
    args.insert(args.end(), options.begin(), options.end());
    for (size_t g = 0; g < groups.size(); ++g) {
      if (g > 0) {
        // mpirun applies -x to the application context it precedes.
        args.push_back(":");
        args.insert(args.end(), options.begin(), options.end());
      }
      args.insert(args.end(), groups[g].begin(), groups[g].end());
    }
    return run_program(MPIRUN_PATH, args, dir.path, timeout);
  }
  temp_dir dir;

 private:
  const std::string path_;
  const std::string name_;
};

// Inputs whose products and sums round, and a reference that is not their
// product, so that the check is far from 0.
inline void write_rounding_inputs(const temp_dir& dir, const std::string& stem,
                                  int32_t rows, int32_t inner, int32_t cols) {
  write_matrix_file(dir.file("a" + stem + ".matrix"),
                    rounding_matrix(rows, inner, 5));
  write_matrix_file(dir.file("b" + stem + ".matrix"),
                    rounding_matrix(inner, cols, 6));
  write_matrix_file(dir.file("c" + stem + ".matrix"),
                    rounding_matrix(rows, cols, 7));
}

}  // namespace
