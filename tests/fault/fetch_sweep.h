#ifndef TESTS_FAULT_FETCH_SWEEP_H_
#define TESTS_FAULT_FETCH_SWEEP_H_

// Runs one failure point of a sweep: a fetch over a fresh world fails as
// planned, what it left is checked, and a run without faults must then
// complete the work.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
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

// The log of a run that failed tells it whole: the run's date line comes
// first; every group the run worked on has its line, the one it stopped
// in too, with the pointer the subscription file keeps, so that the group
// lines add up to the trailer's count; the reason comes before the
// trailer. A failure of the log itself is let off.
inline void check_log_tells_the_run(const FetchWorld& w, const RunRecord& r,
                                    std::vector<std::string>* problems) {
  if (r.failure.starts_with("tavrin.log:")) return;
  const auto files = w.disk.files();
  const auto found = files.find("tavrin.log");
  if (found == files.end()) {
    problems->push_back("no log");
    return;
  }
  const Lines log = split_lines(found->second, "\r\n");
  auto line_index = [&](const std::string& start) {
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].starts_with(start)) return i;
    }
    return log.size();
  };
  static const std::regex kDate(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)");
  if (log.empty() || !std::regex_match(log[0], kDate)) {
    problems->push_back("the log does not begin with the run's date line");
  }
  const size_t total = line_index("TOTAL:");
  const char* reason = r.status == fetcher::kExitLinkError      ? "Data Link Error!"
                       : r.status == fetcher::kExitProgramError ? "Error in program!"
                                                                : nullptr;
  // The local news spool's own files are brought up to date after the
  // walk and its trailer, as the run quits: a failure there comes later.
  const bool after_trailer = r.failure.starts_with("nos/") && total < log.size() &&
                             std::find(log.begin() + total, log.end(), r.failure) != log.end();
  if (reason != nullptr && line_index(reason) >= total &&
      !(after_trailer && line_index(reason) < log.size())) {
    problems->push_back(std::string("the log has no '") + reason + "' before its trailer");
  }
  if (total == log.size()) return;
  // Group lines: "<group> <pointer> <articles> <dupes> <bytes>".
  static const std::regex kGroup(R"((group\.\w+) +(-?\d+) +(-?\d+) +(-?\d+) +(-?\d+))");
  static const std::regex kTotal(R"(TOTAL: *(-?\d+) Articles.*)");
  std::vector<std::string> ignored;
  const std::map<std::string, int32_t> kept =
      w.disk.get("tavrin.rc") == w.subscription ? std::map<std::string, int32_t>{}
                                                : read_pointers(w, &ignored);
  // The article ordered by Message-ID counts in the trailer too; once the
  // walk began, the request file no longer lists it when it was stored.
  int64_t articles = w.disk.get("tavrin.id").find("<wanted@far.test>") == std::string::npos;
  for (size_t i = line_index("[Newsgroup"); i < total; ++i) {
    std::smatch m;
    if (!std::regex_match(log[i], m, kGroup)) continue;
    articles += std::stoll(m[3]);
    const auto pointer = kept.find(m[1]);
    if (pointer != kept.end() && std::to_string(pointer->second) != m[2].str()) {
      problems->push_back("the log has '" + log[i] + "', the subscription file keeps " +
                          std::to_string(pointer->second));
    }
  }
  std::smatch m;
  if (std::regex_match(log[total], m, kTotal) && std::stoll(m[1]) != articles) {
    problems->push_back("the group lines count " + std::to_string(articles) +
                        " articles, the trailer says '" + log[total] + "'");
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
  check_log_tells_the_run(w, r, &problems);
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
