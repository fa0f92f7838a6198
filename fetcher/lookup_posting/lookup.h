#ifndef FETCHER_LOOKUP_POSTING_LOOKUP_H_
#define FETCHER_LOOKUP_POSTING_LOOKUP_H_

#include <string>

#include "fetcher/run/session.h"

namespace fetcher {

// Fetches the new articles of one group without overview data: STAT finds
// the first one that exists, then ARTICLE and NEXT pairs, kept up to
// cmd_stack ahead, bring the rest. line is the group line in and out.
void fetch_group_lookup(Session& s, std::string& line);

}  // namespace fetcher

#endif  // FETCHER_LOOKUP_POSTING_LOOKUP_H_
