#ifndef FETCHER_RETRIEVAL_WALK_AHEAD_H_
#define FETCHER_RETRIEVAL_WALK_AHEAD_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fetcher/link/reply_queue.h"
#include "fetcher/retrieval/overview_pass.h"
#include "fetcher/run/session.h"

namespace fetcher {

// What an overview line is expected to cost held in memory, for the
// charge of an XOVER sent ahead (its GROUP reply gives the number of
// lines): overviews of more than kAheadHoldLimit / this lines are never
// sent ahead; the walk reads them itself as they come.
constexpr int64_t kOverviewLineEstimate = 512;

// A group's overview pass made ahead of the walk: what it selected, and
// what it shows, logs and counts, kept for when the walk comes to it.
struct AheadSelection {
  explicit AheadSelection(Session& s) : output(s, /*deferred=*/true) {}
  int64_t bytes() const { return selection.bytes() + output.bytes(); }
  OverviewSelection selection;
  PassOutput output;
};

// The walk's commands for the groups after the one being read.
//
// Up to group_stack groups ahead of the walk get their GROUP sent at once.
// When a GROUP reply is in, the group's XOVER follows, charged its
// expected size (kOverviewLineEstimate a line) against kAheadHoldLimit:
// what is held ahead of the walk, and what is still expected of what was
// sent ahead, never goes beyond it. Once every group before one has had
// its overview pass, its overview gets the walk's own pass too (the
// duplicate test in the walk's order), its text goes, and its first
// ARTICLE requests go out. The selection stays held (and counted) until
// the walk comes to the group: it finds the replies waiting and does what
// the pass shows, logs and counts as if it had just read the overview, so
// that the screen, the files and the counters come out as without
// anything sent ahead.
//
// A directive that changes the commands of the groups after it is
// followed ahead; a command directive stops the look ahead until the walk
// has passed it. A $group_stack: line counts once the walk reaches it.
class WalkAhead {
 public:
  // peek(i, line): the i-th line after the one the walk reads (from 0).
  using Peek = std::function<bool(size_t, std::string*)>;
  WalkAhead(Session& s, Peek peek);

  // Another source of the lines after the walk's (null: none until set).
  void set_peek(Peek peek) { peek_ = std::move(peek); }
  bool has_peek() const { return peek_ != nullptr; }

  // The walk reads subscription line serial (stripped); 0 before the
  // first line.
  void begin_line(int64_t serial, const std::string& line);
  // Sends what the groups ahead need, up to group_stack of them.
  void top_up();
  // The group being read has looked at its overview: the groups after it
  // may be looked at.
  void selection_done();
  // The overview pass of the group being read, when it was made ahead on
  // the reply to xover_command; else null. The walk takes it over.
  std::unique_ptr<AheadSelection> take_selection(const std::string& xover_command);
  // Reads every reply still due and stops sending ahead.
  void finish();

 private:
  // The directives that change what a group's commands are.
  struct Look {
    int rescan = 0;
    int32_t new_max = 0;
    int32_t max_len = 0;
    int32_t max_article = 0;
    int get_hdr = 0;
  };
  struct Group {
    int64_t tag = 0;
    std::string name;
    int64_t pointer = 0;
    Look look;
    CommandRef group;
    CommandRef xover;
    std::string xover_wanted;  // to be sent ahead once there is room
    int64_t xover_expected = 0;
    bool group_seen = false;
    bool ok = false;
    int32_t first = 0;
    int32_t last = 0;
    int64_t start = 0;
    bool selected = false;  // its overview pass is done (or it has none)
    std::unique_ptr<AheadSelection> selection;  // made here, not taken yet
    int64_t selection_bytes = 0;  // counted in the queue's held bytes
  };

  // False when the line stops the look ahead.
  bool scan(const std::string& line, int64_t tag);
  void completed(QueuedCommand& c);
  // Sends what there is room for: the XOVERs due, the first ARTICLE
  // requests of the groups looked at, more groups.
  void pump();
  bool scan_more();
  void group_reply(Group& g);
  void run_chain();
  void look_at(Group& g);
  // g's selection is no longer held here.
  void forget_selection(Group& g);
  Group* find(int64_t tag);

  Session& s_;
  Peek peek_;
  std::shared_ptr<ReplyQueue> queue_;
  std::deque<Group> groups_;
  Look look_;
  int64_t current_ = 0;
  std::string current_line_;
  int64_t next_scan_ = 1;
  bool walk_done_ = false;   // the group being read has looked at its overview
  bool stopped_ = false;     // a reply ahead broke the chain for good
  bool pumping_ = false;     // pump() is sending (replies read meanwhile wait)
};

// For the group fetch, when the walk sends ahead (s.ahead): as
// WalkAhead::take_selection and WalkAhead::selection_done; null and
// nothing otherwise.
std::unique_ptr<AheadSelection> walk_ahead_selection(Session& s,
                                                     const std::string& xover_command);
void walk_ahead_selection_done(Session& s);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_WALK_AHEAD_H_
