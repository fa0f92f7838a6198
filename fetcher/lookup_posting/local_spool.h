#ifndef FETCHER_LOOKUP_POSTING_LOCAL_SPOOL_H_
#define FETCHER_LOOKUP_POSTING_LOCAL_SPOOL_H_

#include <cstddef>
#include <set>
#include <string>

#include "fetcher/run/session.h"

namespace fetcher {

// The local news spool under ka9q_root (settings.ka9q_root, without a
// trailing separator):
//   news\active    one line per group: name, highest and lowest article
//                  number in the five-digit form, "y" (CR LF)
//   news\pointer   one line per group: name, group directory, creation
//                  date yymmdd and time hhmmss (CR LF)
//   <group dir>\<n>        one article per file, CR LF line ends
//   <group dir>\pointer    the highest article number dealt with
// Nothing here runs when ka9q_root is empty.

// The group's destination: its directory (created and listed when the
// group is new, its active line added) + "\" + its highest article number.
std::string spool_destination(Session& s, const std::string& group);

// Queues the articles that local users wrote into the spool's groups (not
// "local." ones) as spool\n????.out files. Run before the greeting.
void queue_local_articles(Session& s);

// The Message-IDs of the local articles queued in this run, so that a
// crossposted article, which lies in the directory of each of its groups,
// goes out once. Holds at most kCapacity IDs; later ones are not kept.
struct LocalIdTable {
  static constexpr size_t kCapacity = 1000;
  std::set<std::string> ids;
  bool full_reported = false;  // the run was told once that it is full
};

// Copies one local article to an outgoing file; the target is removed
// when the article came from another site (a Path of two or more hops) or
// its Message-ID is in table already. A queued article's ID is added to
// table. The three-argument form knows no earlier IDs.
void copy_local_article(Session& s, const std::string& source, const std::string& target,
                        LocalIdTable& table);
void copy_local_article(Session& s, const std::string& source, const std::string& target);

// Writes the pointer of the group stored last and rebuilds news\active
// from news\pointer. Run at the end of every run, also after an error.
void update_local_spool(Session& s);

// Writes the pointer file of the group directory recorded by the article
// writer (after each group of the walk).
void write_group_pointer(Session& s);

// The record of the articles stored into the local news spool since the
// subscription file was last replaced: one line (LF) per article, its
// Message-ID, TAB, its article file. The group pointer files count an
// article as soon as its group is done, the subscription file only at the
// end of the run; a run that does not get there leaves this record, and
// the next one reads it into s.stored_ids (read_stored_record: an entry
// counts when its file holds that article), so that it neither fetches
// those articles again nor takes them for local articles to post.
constexpr const char* kStoredRecord = "spool/stored.id";
void read_stored_record(Session& s);
// Syncs the record and its directory (when there is a record).
void sync_stored_record(common::Files& files);

// The five-digit form: the number behind "00000", its last five characters.
std::string five_digit(long long n);

}  // namespace fetcher

#endif  // FETCHER_LOOKUP_POSTING_LOCAL_SPOOL_H_
