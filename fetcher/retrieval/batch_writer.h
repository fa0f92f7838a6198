#ifndef FETCHER_RETRIEVAL_BATCH_WRITER_H_
#define FETCHER_RETRIEVAL_BATCH_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/files.h"
#include "fetcher/run/session.h"

namespace fetcher {

// The rnews batch as the fetcher writes it, one article after another:
//   32 bytes   "#! rnews " + the article's byte count, blanks up to byte
//              31, LF as byte 32
//   count      the article's lines as received after dot removal, each
//              ended by one LF (no CR)
constexpr int kBatchHeaderSize = 32;

// Receives one article (after a positive reply to ARTICLE) up to its "."
// line and stores it. In batch mode destination is the batch name in
// spool\ (the article is appended); in local-spool mode it is the full name
// of the group's last article file and is advanced to the file written.
// override_group, when not empty, is put in front of the groups of the
// first "Newsgroups: " header line. Updates the run counters and redraws
// the status line. If the run ends inside the article, the batch is cut
// back to where the article began, so it holds whole articles only.
void write_article(Session& s, std::string& destination, const std::string& override_group);

// The online time as "hh:mm:ss".
std::string online_clock(Session& s);

// Appends "prefix TAB group TAB un" + LF to spool\active and syncs it;
// prefix is the batch name before its first ".". Called before the batch's
// first article is written.
void append_area_index(Session& s, const std::string& batch_name, const std::string& group);

// A run killed inside an article (no chance to cut it back) leaves it at
// the batch's end behind a header line of blanks, or shorter than its
// count. Cuts such a tail off, so the batch holds whole articles only, and
// returns the number of bytes cut (0 for a sound batch). Anything else
// that is not a header line stops the check without cutting: that is not
// a tail this program leaves, and its bytes are not ours to drop.
int64_t cut_to_whole_articles(common::File& batch);

// name, or when another connection of the run was given it, the first
// free batch name after it (by the batch pattern's number); from now on
// the name is this connection's, so that the articles of two connections
// never mix in one batch. (In group_fetch.cc, beside group_destination.)
std::string claim_batch_name(Session& s, std::string name);
// Closes the batch that write_article keeps open between the articles of
// a group (every whole article was flushed already).
void close_batch(Session& s);

// Runs cut_to_whole_articles over every batch of the spool directory (at
// start-up, so that a run killed earlier leaves no broken article for the
// converter), saying which batch was mended, and reads the Message-IDs of
// the batches that spool\active lists into s.stored_ids: what a run that
// was killed, lost its power or found the disk full had stored whole is
// not fetched again although its pointers were never written.
void repair_spool_batches(Session& s);

// The Message-ID header's value in an article's head ("" when none comes
// before the empty line that ends the header).
std::string header_message_id(std::string_view head);

// Adds the Message-IDs of a batch's articles to ids (as SeenIds::hash
// gives them), stepping from header line to header line by the byte counts
// and reading only the head of each article. Stops at anything that is
// not a whole article.
void collect_batch_ids(common::File& batch, std::unordered_set<uint64_t>* ids);

// Every line of spool\active ends in LF as it is written: an unended last
// line is what a power loss left of one, and is cut off.
void cut_unended_index_line(common::Files& files);

// Drops the lines of spool\active (in one step) that name a batch of the
// fetcher's form (n and four digits) that is missing or empty: the index
// line goes in before a batch's first article, so a run that ended in
// between leaves one. Syncs the spool directory when a line went or
// removed_batches says that batches went.
void drop_empty_index_lines(common::Files& files, bool removed_batches);

// The batch prefixes (before the first ".", lower case) that spool\active
// lists.
std::unordered_set<std::string> indexed_prefixes(common::Files& files);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_BATCH_WRITER_H_
