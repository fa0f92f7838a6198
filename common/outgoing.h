#ifndef COMMON_OUTGOING_H_
#define COMMON_OUTGOING_H_

// The out-going directory of a newsreader in spool mode, out.going/ in the
// working directory: each file there is an article the reader posted,
// waiting to be queued as the next free spool/n????.out for the fetcher
// to post. A file that is no article goes to out.going/rejects/.

#include <string>
#include <utility>
#include <vector>

#include "common/files.h"

namespace common {

struct OutgoingPlan {
  // (from, to) renames in the order written (name order, which for the
  // reader's names "X<seconds>-<pid>-<n>" is the order they were posted).
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> lines;  // one line per file, saying where it goes
};

// Where each file of out.going/ goes: a file that begins with a header
// line ("Name: value") to the next spool/n????.out whose number no .out
// or .snt file holds, any other to out.going/rejects/ (made when
// missing). Changes nothing else; empty when there is no out.going/.
OutgoingPlan plan_outgoing(Files& files);

// The name in out.going/rejects/ for a file called name: name, or name.1,
// name.2 ... when that is taken, so that no earlier reject is replaced;
// the directory is made when missing (IoError when it cannot be).
std::string reject_name(Files& files, const std::string& name);

// tavrin's start-up: carries the plan out, one rename each (an article is
// queued once, also after a kill), the queue's directory synced before
// out.going/. Returns the lines to show.
std::vector<std::string> queue_outgoing(Files& files);

}  // namespace common

#endif  // COMMON_OUTGOING_H_
