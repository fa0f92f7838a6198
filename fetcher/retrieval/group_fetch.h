#ifndef FETCHER_RETRIEVAL_GROUP_FETCH_H_
#define FETCHER_RETRIEVAL_GROUP_FETCH_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "fetcher/link/reply_queue.h"
#include "fetcher/run/session.h"

namespace fetcher {

// Brings one group up to date through XOVER: GROUP, one XOVER for the new
// range, the duplicate and size tests on the overview lines, then ARTICLE
// commands kept up to cmd_stack ahead of their replies. line is the group
// line on entry and the line to write back on return; the current group
// line follows every stored article. Sets s.group_state.
void fetch_group_xover(Session& s, std::string& line);

// On a batching link (Link::batching) the pipelines hold back the
// requests that replies dealt with owe the server while further replies
// keep arriving, until half the window is owed; then they leave together
// (over TLS in one record: a server pays its reads and time-out alarms per
// record, not per command). A held request waits at most kPipelineHoldMs
// for the next reply, and never when no reply is due.
constexpr int kPipelineHoldMs = 1;
// Half a window of depth requests, at least 1.
inline int32_t pipeline_batch(int32_t depth) { return depth / 2 > 1 ? depth / 2 : 1; }

// The ARTICLE window: requested and not yet read, at most commands
// commands and (beyond the first) bytes bytes by the overview's sizes.
// With a "$cmd_stack:" line it is that many commands; without one it is
// counted in bytes, kArticleWindowBytes, so that the time over a slow link
// depends on the bytes and not on the round trip. Either way the command
// bytes stay within kUnansweredCommandBytes.
constexpr int64_t kArticleWindowBytes = 4LL * 1024 * 1024;
// An article's expected size when the overview gives none.
constexpr int64_t kUnsizedArticle = 4096;
struct ArticleWindow {
  int32_t commands;
  int64_t bytes;
};
ArticleWindow article_window(const Settings& st);
inline int64_t expected_article_bytes(int32_t overview_size) {
  return overview_size > 0 ? overview_size : kUnsizedArticle;
}

// Overview and reply lines longer than this are kept only up to it (the
// rest is read and dropped): no server line can make the fetcher hold an
// unbounded amount of memory.
constexpr size_t kMaxJoinedLine = 1 << 20;

// Field n (from 1) of a TAB-separated overview line: the text between the
// (n-1)-th and the n-th TAB, or up to the end of the line; "" when the
// line has fewer fields.
std::string_view overview_field(std::string_view line, int n);

// Run after every reply of a group's retrieval: the run's article and time
// limits, then a waiting key; ESC opens the group menu (Q, S, F, L, ENTER
// and a number). May change pointer; sets s.group_state: "" go on, "S"
// skip the group, "N" new pointer, ESC stop fetching.
void check_limits_and_keys(Session& s, int32_t& pointer, int32_t first, int32_t last);

// The group name (up to the first blank) and the article pointer (the
// word after it, when that is a number; else 0) of a stripped group line.
std::string group_name(const std::string& line);
int32_t group_pointer(const std::string& line);
// What the user wrote after the pointer (after the name when the line has
// no pointer), with the blanks before it: written back unchanged after the
// new pointer. "" when the line ends with its pointer.
std::string group_text(const std::string& line);

// Where the group's articles go: the next free batch name, or with the
// local news spool the group's next article file there. False for a
// "local." group of the local news spool, which is not fetched.
bool group_destination(Session& s, const std::string& name, std::string* destination);

// The end of the walk on a 480 (the server wants a login), wherever it
// comes: shows the reply and ends the run (error_exit, login required)
// with what to set in the subscription file.
[[noreturn]] void stop_for_login(Session& s, const std::string& reply);

// Sends GROUP name and takes count, first and last from the 211 reply. A
// 480 (the server wants a login) ends the run; any other reply (or numbers
// that do not fit) gets a bell and its text on the screen, and false: the
// group line stays as it is.
bool select_group(Session& s, const std::string& name, int32_t* count, int32_t* first,
                  int32_t* last);

// What a group line opens for its retrieval.
struct OpenedGroup {
  std::string name;
  std::string destination;  // see group_destination
  // The line's pointer, worked out in 64 bits so that nothing can overflow
  // it; a line without one (or 0) gives -new_max: that many before last.
  int64_t pointer = 0;
  int32_t count = 0;  // from the 211 reply
  int32_t first = 0;
  int32_t last = 0;
};

// For a stripped, non-empty group line: the group's destination, then
// select_group. False when the group is not fetched this time.
bool open_group(Session& s, const std::string& stripped, OpenedGroup* group);

// True when the reply read last came after a GROUP that was to select the
// walk's group again and was refused; *group_reply is that GROUP's reply.
bool reselect_refused(Session& s, std::string* group_reply);
// Ends the group's screen line as on that refused GROUP's reply: its text
// with a bell, and a 480 stops the run as "Login required!".
void show_refused_reselect(Session& s, const std::string& group_reply);
// A hash of a Message-ID (blanks around it ignored); 0 for none.
uint64_t message_id_hash(std::string_view id);
// For a 220 to "ARTICLE asked" (rest: the reply after its code): a reply
// for another article number or another Message-ID (id_hash, 0: not
// known) ends the run as a broken link, with nothing of it stored.
void check_article_reply(Session& s, const std::string& rest, int32_t asked, uint64_t id_hash);

// True for the replies that a text follows (220, 221, 222).
bool has_text(int32_t code);
// Reads and drops the text of a reply up to its "." line, showing the
// running byte count (line ends not counted) at column 1. Only a line that
// is not the continuation of a cut line can be the "." line.
void discard_text(Session& s);

// True when the Message-ID is among the articles that earlier runs left
// whole in the spool (s.stored_ids).
bool already_stored(Session& s, std::string_view id);
// The "<...>" of a reply line such as 220 and 223 carry; "" when none.
std::string reply_message_id(std::string_view rest);
// Tells how many articles of the group were passed over because an
// earlier run had stored them: kept_report is the line shown.
void report_kept(Session& s, int32_t kept);
std::string kept_report(int32_t kept);

// The first article a group's XOVER asks for: after the pointer (a
// negative one counts back from last), after last - rescan when rescan is
// set, within first .. last + 1.
int64_t where_to_start(int64_t pointer, int rescan, int32_t first, int32_t last);
// The XOVER command for articles start .. last.
std::string xover_command(int64_t start, int32_t last);

// What the overview pass makes of one overview line of the range next ..
// last: a line to ignore (no number in the range), an article too long
// for max_len, or one for the duplicate test. number and size (0 when the
// line has none) are set for the last two.
enum class OverviewLine { kIgnored, kTooLong, kCandidate };
OverviewLine judge_overview_line(const std::string& line, int32_t next, int32_t last,
                                 int32_t max_len, int32_t* number, int32_t* size);

// "name" + " " + the pointer with its leading blank.
std::string group_line(const std::string& name, int32_t pointer);

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_GROUP_FETCH_H_
