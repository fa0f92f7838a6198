#ifndef FETCHER_RUN_GROUP_SHARE_H_
#define FETCHER_RUN_GROUP_SHARE_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace fetcher {

struct Session;

// The groups of one subscription file spread over several connections to
// its server ("$connections:"). The file's first connection walks it and
// writes it back, line by line in its order, as a file of its own is
// written; the others walk it too, fetch only the groups given to them,
// and hand back each group's line as the file is to get it. Every member
// is used under the run's lock (RunShared::lock), which the waits give up.
class GroupShare {
 public:
  // group_lines: the numbers of the file's group lines (from 1, as the
  // walk counts them); connections: how many are started for it.
  GroupShare(std::mutex& lock, std::vector<int> group_lines, int connections);

  // A connection's login is done: can_fetch when it can fetch; rank: its
  // place among the file's connections (0 for the first). Waits until
  // every connection of the file has come this far, then gives out the
  // groups in turn to those that can fetch, and makes the first of them
  // by rank the leader.
  void ready(const Session* s, int rank, bool can_fetch);
  // The connection that writes the file back, posts, asks for new groups
  // and fetches the articles asked for by Message-ID: the first that could
  // log in.
  bool leader(const Session* s) const { return s == leader_; }
  // True when some connection of the file could log in.
  bool fetching() const { return !fetching_.empty(); }
  // True when the group on line line_number of the file is another
  // connection's.
  bool elsewhere(const Session* s, int line_number) const;
  // The line that goes back into the file for a group a connection other
  // than the first fetched.
  void record(int line_number, std::string line);
  // The connection ended, whatever way: a group of its own that it did not
  // hand back keeps its line as it was.
  void ended(const Session* s);
  // For the first connection: the line that goes back for another's group
  // line; waits until that one handed it back or ended.
  std::string line_for(int line_number, const std::string& original);
  // The first connection stopped walking (ESC, the time limit, a failure):
  // the others stop at their next group.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_; }

 private:
  std::mutex& lock_;
  std::condition_variable_any changed_;
  std::vector<int> group_lines_;
  int connections_;
  int arrived_ = 0;
  std::map<int, const Session*> fetching_;  // by rank
  const Session* leader_ = nullptr;
  std::map<int, const Session*> owner_;   // group line -> its connection
  std::map<int, std::string> returned_;   // group line -> its new line
  std::set<const Session*> ended_;
  bool stopped_ = false;
};

}  // namespace fetcher

#endif  // FETCHER_RUN_GROUP_SHARE_H_
