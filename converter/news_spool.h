#ifndef CONVERTER_NEWS_SPOOL_H_
#define CONVERTER_NEWS_SPOOL_H_

// The news spool a newsreader reads directly (in its spool mode), in the
// working directory:
//   news/<group>/<number>   one file per article; the group's name with
//                           its dots as directory separators
//   news/<group>/.overview  the group's overview, one NOV line per article
//                           in number order
//   news/<group>/.filed     "number TAB seconds since 1970" per article:
//                           when it was filed, for expiry
//   data/active             "group high low y" per group, numbers of ten
//                           digits; high never goes back, so no number is
//                           given twice, also after expiry
//   data/active.times       "group seconds creator" per group that the
//                           fetcher found new (tavrin.grn)
//   data/newsgroups         group descriptions (made empty)
//   out.going/              articles the reader posted, queued for the
//                           fetcher; out.going/rejects/ keeps those that
//                           are no article
//   news/.incoming/         the lists a run stages (see news_spool.cc)
//   pomlisk.exp             read only: expiry, "wildmat days" per line

#include <string>

#include "converter/converter.h"

namespace converter {

// ns: queues out.going/, then files every batch that spool/active lists
// into the spool and takes it (and its line) out of spool/; adds the new
// groups of tavrin.grn.
void file_news_spool(Converter& c);
// ex: removes the articles filed longer ago than pomlisk.exp allows, from
// the front of each group up to the first article that stays.
void expire_news_spool(Converter& c);

// The spool path of a group ("news/comp/lang/c/"), or "" when the name
// cannot be a directory path: empty, with "/", "\", a blank or a control
// character, or with a part that is empty or begins with ".".
std::string group_directory(const std::string& group);

// Moves each file of out.going/ into the fetcher's queue as the next free
// spool/n????.out, in name order, in one rename each (so that it is queued
// once, also after a kill); a file that is no article (no header line
// before its first empty line) goes to out.going/rejects/ with a line that
// says so. Returns the number queued.
int queue_outgoing(Converter& c);

}  // namespace converter

#endif  // CONVERTER_NEWS_SPOOL_H_
