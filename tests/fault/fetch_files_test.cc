// Every file operation of a whole fetch made to fail in turn.
//
// A clean run counts the operations (FaultyFiles: open, read, write, sync,
// flush, close, replace, remove); then, for each k and each error, a run
// over a fresh world fails at operation k. It must say which file failed
// and why (on the screen, and in the log when the log is not what
// failed), end with "Error in program!", and leave everything consistent
// (see check_consistent); a run without faults must then complete.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "fetcher/run/session.h"
#include "tests/fault/fetch_sweep.h"

namespace fault {
namespace {

// An outgoing file that cannot be opened or read before its POST stays
// queued and the run goes on: the one failure that does not end the run.
bool left_queued(const FetchWorld& w, const RunRecord& r) {
  const size_t colon = r.failure.find(": ");
  if (r.status != 0 || colon == std::string::npos) return false;
  std::string name = r.failure.substr(0, colon);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name.starts_with("spool/n") && name.ends_with(".out") && w.disk.files().count(name) != 0 &&
         r.console.find("Cannot read " + r.failure) != std::string::npos;
}

void expect_failure_shown(const FetchWorld& w, const RunRecord& r,
                          std::vector<std::string>* problems) {
  if (r.failure.empty()) {
    problems->push_back("no failure came back through the file seam");
  } else if (r.console.find(r.failure) == std::string::npos) {
    problems->push_back("the screen does not say '" + r.failure + "'");
  } else if (!r.failure.starts_with("tavrin.log:") &&
             w.disk.get("tavrin.log").find(r.failure + "\r\n") == std::string::npos) {
    // The log can still be written: it says so too.
    problems->push_back("the log does not say '" + r.failure + "'");
  }
  if (left_queued(w, r)) return;
  if (r.status != fetcher::kExitProgramError ||
      r.console.find("Error in program!") == std::string::npos) {
    problems->push_back("exit status " + std::to_string(r.status) + ":\n" + r.console);
  }
}

SweepResult sweep_file_faults(const Shape& shape) {
  SweepResult result;
  const int operations = clean_run(shape).file_operations;
  std::set<size_t> completed;
  for (int error : {EIO, ENOSPC, EACCES}) {
    for (int k = 1; k <= operations; ++k) {
      FaultPlan plan;
      plan.file_operation = k;
      plan.error_number = error;
      run_point(shape, plan,
                "operation " + std::to_string(k) + " failing with " + std::strerror(error),
                expect_failure_shown, completed, result);
    }
  }
  return result;
}

TEST(FetchFileFaults, EveryOperationOfABatchRun) {
  const SweepResult result = sweep_file_faults(Shape{});
  EXPECT_GT(result.points, 900);  // 3 errors x every operation
  expect_unbroken(result);
}

// Without a NEWGROUPS date the walk starts with the LIST of every group
// into the date file.
TEST(FetchFileFaults, EveryOperationOfAFirstRun) {
  Shape shape;
  shape.newgroups = false;
  expect_unbroken(sweep_file_faults(shape));
}

// File failures while several groups' replies wait in memory.
TEST(FetchFileFaults, EveryOperationOfAWalkWithCommandsAhead) {
  Shape shape;
  shape.more_groups = true;
  expect_unbroken(sweep_file_faults(shape));
}

TEST(FetchFileFaults, EveryOperationOfALocalSpoolRun) {
  Shape shape;
  shape.local_spool = true;
  const SweepResult result = sweep_file_faults(shape);
  EXPECT_GT(result.points, 1200);
  expect_unbroken(result);
}

}  // namespace
}  // namespace fault
