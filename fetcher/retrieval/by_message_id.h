#ifndef FETCHER_RETRIEVAL_BY_MESSAGE_ID_H_
#define FETCHER_RETRIEVAL_BY_MESSAGE_ID_H_

#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/newsgroups.h"
#include "fetcher/run/session.h"

namespace fetcher {

// The local group that articles ordered by Message-ID are filed under too.
constexpr const char* kOrderedGroup = common::kLocalOnlyGroup;

// Fetches every article listed in the request file (stem + ".id") into
// one batch of its own, listed in the area index under kOrderedGroup.
// The IDs whose articles were stored are then taken out of the request
// file (rewritten in one step); the others stay for the next run.
void fetch_by_message_id(Session& s);

// The IDs of the request files that their own server did not have, asked
// of the run's other servers before they count as missing
// (RunShared::id_fallback, in a run of several connections). Used under
// the run's lock.
struct IdFallback {
  // One request file's IDs that its connection asked for and did not get.
  struct Missing {
    const Session* owner;
    std::vector<std::string> ids;
    std::unordered_set<std::string> found;  // stored from another server
    std::set<const Session*> answered;      // asked them all, or ended
  };
  std::vector<std::shared_ptr<Missing>> lists;
  // The connections that ask for no more lists: they asked for those
  // given out before their QUIT, or ended.
  std::set<const Session*> done;
  int connections = 0;
  std::condition_variable_any changed;
};

// A connection of a run of several is done with its groups: before its
// QUIT it asks for the IDs that other connections' servers did not have,
// every list given out by then and those given out while it asks. It
// does not wait for lists to come: one given out once it is done is left
// to the connections still running.
void ask_for_missing_ids(Session& s);

// The connection ended, whatever way: once every other one asked for the
// IDs of its request file that its server did not have (or is done), those
// found elsewhere leave the file; the others stay for the next run.
void settle_missing_ids(Session& s);

// Takes the first Message-ID off a request line (in angle brackets, added
// when missing); "" when the line has none. line keeps the rest.
std::string next_message_id(std::string& line);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_BY_MESSAGE_ID_H_
