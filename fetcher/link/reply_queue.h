#ifndef FETCHER_LINK_REPLY_QUEUE_H_
#define FETCHER_LINK_REPLY_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fetcher/link/link.h"

namespace fetcher {

struct Session;

// Bytes of replies held in memory ahead of the walk, together with the
// sizes still expected of the replies sent ahead, above which nothing more
// is sent ahead. A reply sent ahead that grows beyond it while it arrives
// is dropped (read and not kept): the walk asks for it again itself.
constexpr int64_t kAheadHoldLimit = 8LL * 1024 * 1024;
// Bytes of commands on the wire whose status line has not come back yet
// (kUnansweredCommandBytes): a command of the walk that would go beyond it
// waits while the replies due are read, one of the look-ahead is not sent.
constexpr int64_t kUnansweredLimit = static_cast<int64_t>(kUnansweredCommandBytes);

// How a reply ends: after its status line, or after a text that certain
// codes bring.
enum class ReplyShape {
  kLine,       // GROUP: one line
  kXover,      // XOVER: a text after 224
  kArticle,    // ARTICLE: a text after 220, 221, 222
  kNewGroups,  // NEWGROUPS: a text after 231
};

// One command on the wire whose reply the queue follows.
struct QueuedCommand {
  enum class Fate {
    kAhead,    // sent ahead of the walk; its reply is kept until claimed
    kClaimed,  // the walk reads this reply
    kDrop,     // nobody wants the reply: it is read and dropped
    kCheck,    // the GROUP that selects the walk's group again: checked here
  };
  uint64_t serial = 0;  // in the order sent
  std::string command;
  ReplyShape shape = ReplyShape::kLine;
  int64_t tag = -1;  // the subscription line it was sent for
  Fate fate = Fate::kAhead;
  // What has not arrived yet of the reply's size as expected when it went
  // out (an article's size from the overview, an overview's from the GROUP
  // reply's count).
  int64_t expected_left = 0;
  int64_t command_bytes = 0;  // on the wire until the status line is in
  // The GROUP of fate kCheck that selected this command's group (the last
  // GROUP sent before it, when it is one); a refused one taints this reply.
  std::shared_ptr<QueuedCommand> reselect;
  // For a GROUP of fate kCheck: its reply was not a 211 for its group.
  bool refused = false;

  // What has been received of the reply.
  bool status_done = false;
  bool complete = false;
  int32_t code = 0;
  std::string status;  // the status line (its first kStatusKept bytes)
  // The line being received: its length so far and its first byte.
  int64_t line_length = 0;
  char line_first = 0;
  // The received lines not yet handed out, each ended by LF (a line that
  // came in pieces is whole here); the last one may still be going on.
  std::string text;
  size_t read_pos = 0;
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
  static constexpr size_t kStatusKept = 512;

  // Called when a reply sent ahead is complete (it may send more).
  std::function<void(QueuedCommand&)> on_complete;

  // The walk begins the subscription line tag: replies sent ahead for
  // earlier lines and not claimed are dropped.
  void begin_line(int64_t tag);

  // Sends a command ahead of the walk for line tag (for a reply shape that
  // needs a group: GROUP group first when another group is selected).
  // expected_bytes: the reply's expected size, charged against
  // kAheadHoldLimit until the reply is in (see committed_bytes).
  CommandRef send_ahead(Session& s, const std::string& command, ReplyShape shape, int64_t tag,
                        const std::string& group, int64_t expected_bytes = 0);
  // A command of the walk itself (send_command): claims the matching
  // command sent ahead for the current line, or sends it.
  void send(Session& s, const std::string& command);
  // The break dialogue's resend: the command goes out again, and its second
  // reply is read and dropped, so that every reply the walk reads stays the
  // answer to the command it was paired with.
  void resend(Session& s, const std::string& command);
  // One line of the replies the walk claimed, as Link::link_read_line;
  // *cut as Link::line_cut.
  int read_line(Session& s, char* buffer, int capacity, bool* cut);
  // The reply whose status line read_line gave last came after a GROUP that
  // was to select the walk's group again and was refused: *reply is that
  // GROUP's reply line. The walk ends the group as on that reply.
  bool refused_reselect(std::string* reply) const;
  // True when the Ctrl-B that read_line reported last came while the queue
  // kept the line's bytes: reading on gives the line whole.
  bool break_held() const { return held_break_; }
  // Reads every reply still due (kept or dropped as its fate says).
  // False when the link failed (r holds the link_read_line code).
  bool drain(Session& s, int* r);
  // Reads every reply still due and forgets all: the walk is over.
  void finish(Session& s);

  // Nobody wants c's reply any more: what is held of it goes, the rest is
  // read and dropped when it comes.
  void drop(QueuedCommand& c);
  // Of c's reply (complete, not read yet) only the status line stays held:
  // what came after it has been dealt with.
  void keep_status_line(QueuedCommand& c);
  // Bytes held for the walk beside the replies (what was made of a reply
  // sent ahead): counted in held_bytes until given back with a negative
  // count.
  void hold(int64_t bytes);
  // Bytes of replies held in memory, and those plus the bytes still
  // expected of the replies sent ahead: what the look-ahead may add to.
  int64_t held_bytes() const { return held_bytes_; }
  int64_t committed_bytes() const { return held_bytes_ + expected_left_; }
  // The most any queue of this process held (for the tests).
  static int64_t largest_held_bytes();
  // Bytes of commands sent whose status line has not come back.
  int64_t unanswered_bytes() const { return unanswered_bytes_; }

  // True when queued text matches the command: the same, or an open
  // range "XOVER n-" for "XOVER n-m".
  static bool matches(const std::string& queued, const std::string& command);
  // The shape of a command's reply; *tracked false for a command whose
  // reply's end the queue cannot tell.
  static ReplyShape shape_of(const std::string& command, bool* tracked);

 private:
  CommandRef put(Session& s, const std::string& command, ReplyShape shape, int64_t tag,
                 QueuedCommand::Fate fate);
  // Reads one line (or piece) of the reply at the head of the wire, ahead
  // of the one the walk waits for: held, or dropped, as its fate says.
  bool pass_one(Session& s, int* r);
  int broken_off(int r);
  // Follows c's reply over received bytes (ends_line: the line ends
  // after them), holding them when store is set.
  void take(QueuedCommand& c, std::string_view bytes, bool ends_line, bool store);
  void answered(QueuedCommand& c);
  void completed(QueuedCommand& c);
  void release(QueuedCommand& c);
  // c's expected size no longer counts in committed_bytes.
  void forget_expected(QueuedCommand& c);
  // Drops the commands sent ahead for the current line among the first n
  // of ahead_; returns how many went.
  size_t drop_for_line(size_t n);
  // Sends GROUP for the walk's group again when commands for another
  // went out after its own GROUP; the GROUP sent, or null.
  CommandRef reselect_walk_group(Session& s);

  int64_t tag_ = -1;
  std::deque<CommandRef> wire_;     // replies not received whole, wire order
  std::deque<CommandRef> ahead_;    // sent ahead and not claimed, wire order
  std::deque<CommandRef> claimed_;  // the walk's replies, in the order claimed
  std::string wire_group_;          // the group the last GROUP sent selects
  std::string walk_group_;          // the group the walk selected last
  CommandRef last_group_;           // the last GROUP sent
  uint64_t next_serial_ = 1;
  uint64_t head_serial_ = 0;        // the claimed reply read_line is in
  bool held_break_ = false;
  std::string refused_reply_;       // see refused_reselect
  int64_t held_bytes_ = 0;
  int64_t expected_left_ = 0;
  int64_t unanswered_bytes_ = 0;
};

}  // namespace fetcher

#endif  // FETCHER_LINK_REPLY_QUEUE_H_
