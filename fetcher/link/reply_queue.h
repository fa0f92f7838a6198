#ifndef FETCHER_LINK_REPLY_QUEUE_H_
#define FETCHER_LINK_REPLY_QUEUE_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace fetcher {

struct Session;

// How a reply ends: after its status line, or after a text that certain
// codes bring.
enum class ReplyShape {
  kLine,     // GROUP: one line
  kXover,    // XOVER: a text after 224
  kArticle,  // ARTICLE: a text after 220, 221, 222
  kNewGroups,  // NEWGROUPS: a text after 231
};

// One command on the wire whose reply the queue follows.
struct QueuedCommand {
  enum class Fate {
    kAhead,    // sent ahead of the walk; its reply is kept until claimed
    kClaimed,  // the walk reads this reply
    kDrop,     // nobody wants the reply: it is read and dropped
  };
  std::string command;
  ReplyShape shape = ReplyShape::kLine;
  int64_t tag = -1;  // the subscription line it was sent for
  Fate fate = Fate::kAhead;
  int64_t expected_bytes = 0;  // an article's size from the overview

  // What has been received of the reply.
  bool status_done = false;
  bool at_line_start = true;
  bool complete = false;
  int32_t code = 0;
  int status_pieces = 0;  // pieces of pieces that make the status line
  // Received pieces not yet handed out (whole lines or cut parts; true:
  // cut, the line goes on in the next piece).
  std::deque<std::pair<std::string, bool>> pieces;
};

using CommandRef = std::shared_ptr<QueuedCommand>;

// The commands sent ahead of the walk and the order of their replies.
//
// Replies come back in the order the commands went out. The walk reads
// replies as it always has, one line after the other through read_reply;
// the queue hands it the lines of the replies it claimed, in the order it
// claimed them. A reply that lies on the wire before the one the walk
// waits for is read first: kept in memory when it was sent ahead (the
// walk claims it when it gets there), dropped when nobody wants it.
//
// Only the commands whose reply's end the queue can tell (GROUP, XOVER,
// ARTICLE n) are followed. Any other command first has every reply still
// due read, and then goes out and is read untracked, as without a queue.
class ReplyQueue {
 public:
  // Called when a reply sent ahead is complete (it may send more).
  std::function<void(QueuedCommand&)> on_complete;

  // The walk begins the subscription line tag: replies sent ahead for
  // earlier lines and not claimed are dropped.
  void begin_line(int64_t tag);

  // Sends a command ahead of the walk for line tag (for a reply shape that
  // needs a group: GROUP group first when another group is selected).
  // expected_bytes: an article's size, counted in ahead_article_bytes
  // until the walk claims it.
  CommandRef send_ahead(Session& s, const std::string& command, ReplyShape shape, int64_t tag,
                        const std::string& group, int64_t expected_bytes = 0);
  // A command of the walk itself (send_command): claims the matching
  // command sent ahead for the current line, or sends it.
  void send(Session& s, const std::string& command);
  // One line of the replies the walk claimed, as Link::link_read_line;
  // *cut as Link::line_cut.
  int read_line(Session& s, char* buffer, int capacity, bool* cut);
  // Reads every reply still due (kept or dropped as its fate says).
  // False when the link failed (r holds the link_read_line code).
  bool drain(Session& s, int* r);
  // Reads every reply still due and forgets all: the walk is over.
  void finish(Session& s);

  // Nobody wants c's reply any more: what is held of it goes, the rest is
  // read and dropped when it comes.
  void drop(QueuedCommand& c);
  // Bytes of replies held in memory, and the overview sizes of articles
  // requested ahead and not yet claimed.
  int64_t held_bytes() const { return held_bytes_; }
  int64_t ahead_article_bytes() const { return ahead_article_bytes_; }
  // The command the walk claimed last (as it went out).
  const std::string& last_claimed() const { return last_claimed_; }

  // True when queued text matches the command: the same, or an open
  // range "XOVER n-" for "XOVER n-m".
  static bool matches(const std::string& queued, const std::string& command);
  // The shape of a command's reply; *tracked false for a command whose
  // reply's end the queue cannot tell.
  static ReplyShape shape_of(const std::string& command, bool* tracked);

 private:
  CommandRef put(Session& s, const std::string& command, ReplyShape shape, int64_t tag,
                 QueuedCommand::Fate fate);
  // Reads one line of the reply at the head of the wire, ahead of the one
  // the walk waits for: held, or dropped, as its fate says.
  bool pass_one(Session& s, int* r);
  void take(QueuedCommand& c, std::string piece, bool cut);
  void release(QueuedCommand& c);
  // c's article size no longer counts in ahead_article_bytes.
  void forget_expected(QueuedCommand& c);
  // Drops the commands sent ahead for the current line among the first n
  // of ahead_; returns how many went.
  size_t drop_for_line(size_t n);
  // Sends GROUP for the walk's group again when commands for another
  // went out after its own GROUP.
  void reselect_walk_group(Session& s);

  int64_t tag_ = -1;
  std::deque<CommandRef> wire_;     // replies not received whole, wire order
  std::deque<CommandRef> ahead_;    // sent ahead and not claimed, wire order
  std::deque<CommandRef> claimed_;  // the walk's replies, in the order claimed
  std::string wire_group_;          // the group the last GROUP sent selects
  std::string walk_group_;          // the group the walk selected last
  std::string last_claimed_;
  int64_t held_bytes_ = 0;
  int64_t ahead_article_bytes_ = 0;
};

}  // namespace fetcher

#endif  // FETCHER_LINK_REPLY_QUEUE_H_
