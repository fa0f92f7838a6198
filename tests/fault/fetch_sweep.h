#ifndef TESTS_FAULT_FETCH_SWEEP_H_
#define TESTS_FAULT_FETCH_SWEEP_H_

// Runs one failure point of a sweep: a fetch over a fresh world fails as
// planned, what it left is checked, and a run without faults must then
// complete the work.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fault/fetch_world.h"

namespace fault {

using testing::FaultPlan;
using testing::run_fetcher_with_faults;
using testing::RunRecord;

// The outgoing files (spool\n????.out) by name, with their Message-IDs.
inline std::map<std::string, std::string> outgoing_files(const FetchWorld& w) {
  std::map<std::string, std::string> out;
  for (const auto& [name, contents] : w.disk.files()) {
    if (name.starts_with("spool/n") && name.ends_with(".out")) {
      out[name] = NewsServerModel::header_id(split_lines(contents, "\r\n"));
    }
  }
  return out;
}

// An outgoing file that went in this run went after the client had read
// the server's word that it has the article.
inline void check_removals(const std::map<std::string, std::string>& before, const FetchWorld& w,
                           const RunRecord& r, std::vector<std::string>* problems) {
  const auto after = outgoing_files(w);
  for (const auto& [name, id] : before) {
    if (after.count(name) == 0 && !r.acknowledged(id)) {
      problems->push_back(name + " was removed, but the client never read that the server has " +
                          id);
    }
  }
}

// A key for what the disk and the server hold, so that a state reached by
// many failure points is run on from only once.
inline size_t state_key(const FetchWorld& w) {
  std::string text;
  for (const auto& [name, contents] : w.disk.files()) text += name + '\0' + contents + '\0';
  for (const auto& a : w.server.posted) text += crlf(a) + '\1';
  return std::hash<std::string>{}(text);
}

struct SweepResult {
  int points = 0;
  std::vector<std::string> broken;  // one entry per failure point that broke an invariant
};

// Runs the failing run of plan and the run after it. check adds what the
// failing run itself must show (its exit status, its message).
inline void run_point(const Shape& shape, const FaultPlan& plan, const std::string& label,
                      const std::function<void(const FetchWorld&, const RunRecord&,
                                               std::vector<std::string>*)>& check,
                      std::set<size_t>& completed, SweepResult& result) {
  ++result.points;
  FetchWorld w(shape);
  const auto queued = outgoing_files(w);
  const RunRecord r = run_fetcher_with_faults(w.disk, w.server, plan);
  std::vector<std::string> problems;
  check(w, r, &problems);
  for (const std::string& p : check_consistent(w)) problems.push_back(p);
  check_removals(queued, w, r, &problems);
  if (completed.insert(state_key(w)).second) {
    const auto left = outgoing_files(w);
    const RunRecord next = run_fetcher_with_faults(w.disk, w.server, {});
    if (next.status != 0) {
      problems.push_back("the next run ends with " + std::to_string(next.status) + ":\n" +
                         next.console);
    }
    std::vector<std::string> later = check_complete(w);
    check_removals(left, w, next, &later);
    check_stored_once(w, &later);
    for (const std::string& p : later) problems.push_back("after the next run: " + p);
  }
  if (!problems.empty()) {
    result.broken.push_back(label + (r.failure.empty() ? "" : " (" + r.failure + ")") + ":\n" +
                            joined(problems));
  }
}

// The clean run the sweep measures; fails the test when it does not
// complete.
inline RunRecord clean_run(const Shape& shape) {
  FetchWorld w(shape);
  const RunRecord r = run_fetcher_with_faults(w.disk, w.server, {});
  EXPECT_EQ(0, r.status) << r.console;
  EXPECT_EQ("", joined(check_complete(w))) << r.console;
  return r;
}

inline void expect_unbroken(const SweepResult& result) {
  // FAULT_SHOW_ALL=1 lists every broken point, not only the first ones.
  const size_t shown = std::getenv("FAULT_SHOW_ALL") != nullptr ? result.broken.size() : 12;
  std::string text;
  for (size_t i = 0; i < result.broken.size() && i < shown; ++i) text += result.broken[i];
  EXPECT_TRUE(result.broken.empty())
      << result.broken.size() << " of " << result.points << " failure points broke an invariant:\n"
      << text;
}

}  // namespace fault

#endif  // TESTS_FAULT_FETCH_SWEEP_H_
