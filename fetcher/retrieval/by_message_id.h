#ifndef FETCHER_RETRIEVAL_BY_MESSAGE_ID_H_
#define FETCHER_RETRIEVAL_BY_MESSAGE_ID_H_

#include <string>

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

// Takes the first Message-ID off a request line (in angle brackets, added
// when missing); "" when the line has none. line keeps the rest.
std::string next_message_id(std::string& line);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_BY_MESSAGE_ID_H_
