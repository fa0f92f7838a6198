/*
 * Lets commands go out before their turn and still hands their replies to the caller in the order
 * it asks for them. A command joins the back of wire_ through put and leaves the front once its
 * reply is complete; the same shared object may meanwhile sit in ahead_ or claimed_. send claims
 * an entry of ahead_ or transmits a new command, and read_line then serves held pieces or reads
 * the link, passing earlier replies through pass_one. begin_line must come before a line's sends,
 * because claiming goes by tag_.
 */
#include "fetcher/link/reply_queue.h"

#include <algorithm>
#include <cctype>

#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/run/session.h"

namespace fetcher {

namespace {

bool text_follows(ReplyShape shape, int32_t code) {
  switch (shape) {
    case ReplyShape::kLine:
      return false;
    case ReplyShape::kXover:
      return code == 224;
    case ReplyShape::kArticle:
      return code >= 220 && code <= 222;
    case ReplyShape::kNewGroups:
      return code == 231;
  }
  return false;
}

int32_t code_of(const std::string& line) {
  std::string rest = line;
  return response_code(rest);
}

// Follows the reply's end over its next piece (cut: the line goes on in
// the next piece): the status line's code, then the "." line of a text.
void follow(QueuedCommand& c, std::string_view piece, bool cut) {
  // The old flag is saved before it is overwritten for the next piece. When a text line is cut
  // after 2048 bytes and its last piece is ".", line_start is false here, so that "." is the tail
  // of a long line and does not end the reply.
  const bool line_start = c.at_line_start;
  c.at_line_start = !cut;
  if (!c.status_done) {
    if (line_start) c.code = code_of(std::string(piece));
    if (!cut) {
      c.status_done = true;
      if (!text_follows(c.shape, c.code)) c.complete = true;
    }
  } else if (line_start && !cut && piece == ".") {
    c.complete = true;
  }
}

void transmit(Session& s, const std::string& command) {
  if (s.settings.debug_flags & 1) {
    s.screen.print("Send: ");
    s.screen.print_line(common::visible(shown_command(command)));
  }
  std::string line = command + "\r\n";
  int r = s.link.link_send(line.data(), static_cast<int>(line.size()));
  if (r < 0) {
    error_exit(s, Reason::kLinkError,
               r == -1 ? "sending broken off with Ctrl-B" : "sending failed: " + s.link.error());
  }
}

void remove_from(std::deque<CommandRef>& list, const QueuedCommand* c) {
  auto it = std::find_if(list.begin(), list.end(),
                         [c](const CommandRef& r) { return r.get() == c; });
  if (it != list.end()) list.erase(it);
}

}  // namespace

ReplyShape ReplyQueue::shape_of(const std::string& command, bool* tracked) {
  *tracked = true;
  if (common::starts_with_nocase(command, "GROUP ")) return ReplyShape::kLine;
  if (common::starts_with_nocase(command, "XOVER")) return ReplyShape::kXover;
  if (common::starts_with_nocase(command, "NEWGROUPS ")) return ReplyShape::kNewGroups;
  // "ARTICLE " is 8 characters, so command[8] begins the argument: "ARTICLE 123" is followed,
  // "ARTICLE <id>" is not.
  if (common::starts_with_nocase(command, "ARTICLE ") && command.size() > 8 &&
      std::isdigit(static_cast<unsigned char>(command[8]))) {
    return ReplyShape::kArticle;
  }
  *tracked = false;
  return ReplyShape::kLine;
}

bool ReplyQueue::matches(const std::string& queued, const std::string& command) {
  if (queued == command) return true;
  // The command must be longer than the queued text, begin with it and go on in digits alone:
  // "XOVER 100-" serves "XOVER 100-250" but not "XOVER 200-250".
  if (queued.empty() || queued.back() != '-' || command.size() <= queued.size() ||
      command.compare(0, queued.size(), queued) != 0) {
    return false;
  }
  return std::all_of(command.begin() + static_cast<std::ptrdiff_t>(queued.size()), command.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

void ReplyQueue::forget_expected(QueuedCommand& c) {
  ahead_article_bytes_ -= c.expected_bytes;
  c.expected_bytes = 0;
}

void ReplyQueue::release(QueuedCommand& c) {
  for (const auto& [piece, cut] : c.pieces) held_bytes_ -= static_cast<int64_t>(piece.size());
  c.pieces.clear();
  forget_expected(c);
}

void ReplyQueue::drop(QueuedCommand& c) {
  release(c);
  c.fate = QueuedCommand::Fate::kDrop;
  // Comes last: for a complete reply ahead_ may hold the last reference, and c is gone after the
  // erase. An unfinished one stays in wire_, since its lines still arrive and must be read past.
  remove_from(ahead_, &c);
}

void ReplyQueue::begin_line(int64_t tag) {
  tag_ = tag;
  walk_group_.clear();
  for (size_t i = 0; i < ahead_.size();) {
    if (ahead_[i]->tag < tag) {
      drop(*ahead_[i]);
    } else {
      ++i;
    }
  }
}

size_t ReplyQueue::drop_for_line(size_t n) {
  size_t dropped = 0;
  // The window shrinks with each erase. With n = 3, tags 5, 4, 5 and tag_ 5, the first and third
  // go, 4 stays and the result is 2.
  for (size_t j = 0; j < n - dropped;) {
    if (ahead_[j]->tag == tag_) {
      drop(*ahead_[j]);
      ++dropped;
    } else {
      ++j;
    }
  }
  return dropped;
}

void ReplyQueue::reselect_walk_group(Session& s) {
  // An empty walk_group_ means the walk has selected no group on this line yet, so there is
  // nothing to restore. The extra GROUP gets kDrop because the walk does not expect its reply.
  if (!walk_group_.empty() && wire_group_ != walk_group_) {
    put(s, "GROUP " + walk_group_, ReplyShape::kLine, tag_, QueuedCommand::Fate::kDrop);
  }
}

CommandRef ReplyQueue::put(Session& s, const std::string& command, ReplyShape shape,
                           int64_t tag, QueuedCommand::Fate fate) {
  auto c = std::make_shared<QueuedCommand>();
  c->command = command;
  c->shape = shape;
  c->tag = tag;
  c->fate = fate;
  transmit(s, command);
  wire_.push_back(c);
  // Recorded when the command goes out, not when it is answered: the server takes commands in
  // order, so whatever is sent next meets this group.
  if (common::starts_with_nocase(command, "GROUP ")) wire_group_ = command.substr(6);
  return c;
}

CommandRef ReplyQueue::send_ahead(Session& s, const std::string& command, ReplyShape shape,
                                  int64_t tag, const std::string& group,
                                  int64_t expected_bytes) {
  if (shape != ReplyShape::kLine && !group.empty() && wire_group_ != group) {
    put(s, "GROUP " + group, ReplyShape::kLine, tag, QueuedCommand::Fate::kDrop);
  }
  CommandRef c = put(s, command, shape, tag, QueuedCommand::Fate::kAhead);
  c->expected_bytes = expected_bytes;
  ahead_article_bytes_ += expected_bytes;
  ahead_.push_back(c);
  return c;
}

void ReplyQueue::send(Session& s, const std::string& command) {
  bool tracked = false;
  ReplyShape shape = shape_of(command, &tracked);
  if (!tracked) {
    // A reply whose end only its reader knows: nothing else may be due
    // when it comes, and nothing may follow it until it has been read.
    // The walk's group is selected again when commands of others went out
    // after its GROUP.
    reselect_walk_group(s);
    // This also reads the reply of a GROUP just resent. With wire_ and claimed_ both empty,
    // read_line then goes straight to the link for this command's reply; replies sent ahead stay
    // in memory for a later claim.
    int r = 0;
    if (!drain(s, &r)) read_failed(s, r);
    for (const CommandRef& c : claimed_) release(*c);
    claimed_.clear();
    transmit(s, command);
    return;
  }
  const bool group = shape == ReplyShape::kLine;
  for (size_t i = 0; i < ahead_.size(); ++i) {
    CommandRef c = ahead_[i];
    if (c->tag != tag_ || !matches(c->command, command)) continue;
    // Whatever was sent ahead for this line before it is not wanted.
    i -= drop_for_line(i);
    remove_from(ahead_, c.get());
    forget_expected(*c);
    c->fate = QueuedCommand::Fate::kClaimed;
    claimed_.push_back(c);
    last_claimed_ = c->command;
    // wire_group_ may already name another group here, since commands for later lines can be out;
    // reselect_walk_group compares the two.
    if (group) walk_group_ = command.substr(6);
    return;
  }
  drop_for_line(ahead_.size());
  // Commands for the walk's group went out while others were selected.
  if (!group) reselect_walk_group(s);
  CommandRef c = put(s, command, shape, tag_, QueuedCommand::Fate::kClaimed);
  claimed_.push_back(c);
  last_claimed_ = command;
  if (group) walk_group_ = command.substr(6);
}

void ReplyQueue::take(QueuedCommand& c, std::string piece, bool cut) {
  // Counted before follow sets status_done, so the last piece counts too: a status line cut in two
  // gives 2.
  if (!c.status_done) ++c.status_pieces;
  // A dropped reply is followed to its end as well, or the next reply would be taken for part of
  // it.
  follow(c, piece, cut);
  if (c.fate != QueuedCommand::Fate::kDrop) {
    held_bytes_ += static_cast<int64_t>(piece.size());
    c.pieces.emplace_back(std::move(piece), cut);
  }
}

bool ReplyQueue::pass_one(Session& s, int* r) {
  char buffer[kReceiveBufferSize];
  CommandRef c = wire_.front();
  int n = s.link.link_read_line(buffer, kReceiveBufferSize);
  if (n < 0) {
    *r = n;
    return false;
  }
  take(*c, std::string(buffer, static_cast<size_t>(n)), s.link.line_cut());
  if (c->complete) {
    // The command leaves the wire before on_complete runs, because the callback may send and so
    // change wire_; c is a copied reference and outlives the pop.
    wire_.pop_front();
    if (c->fate == QueuedCommand::Fate::kAhead && on_complete) on_complete(*c);
  }
  return true;
}

int ReplyQueue::read_line(Session& s, char* buffer, int capacity, bool* cut) {
  for (;;) {
    if (claimed_.empty()) {
      if (wire_.empty()) {
        int r = s.link.link_read_line(buffer, capacity);
        *cut = s.link.line_cut();
        return r;
      }
      // A line nobody asked for: the reply next on the wire goes on.
      CommandRef c = wire_.front();
      remove_from(ahead_, c.get());
      c->fate = QueuedCommand::Fate::kClaimed;
      claimed_.push_back(c);
    }
    CommandRef t = claimed_.front();
    // Held pieces come before the test for complete: a reply may have been received whole while
    // its lines still wait here.
    if (!t->pieces.empty()) {
      auto& [piece, piece_cut] = t->pieces.front();
      int n = static_cast<int>(std::min<size_t>(piece.size(), static_cast<size_t>(capacity)));
      std::copy_n(piece.data(), n, buffer);
      held_bytes_ -= static_cast<int64_t>(piece.size());
      *cut = piece_cut;
      t->pieces.pop_front();
      return n;
    }
    if (t->complete) {
      claimed_.pop_front();
      continue;
    }
    // t is not complete, so it is still in wire_ and the loop meets it; commands that on_complete
    // sends meanwhile join behind it.
    while (wire_.front() != t) {
      int r = 0;
      if (!pass_one(s, &r)) return r;
    }
    int n = s.link.link_read_line(buffer, capacity);
    if (n < 0) return n;
    *cut = s.link.line_cut();
    // The walk takes the line itself; the queue only follows its end.
    follow(*t, std::string_view(buffer, static_cast<size_t>(n)), *cut);
    if (t->complete) wire_.pop_front();
    return n;
  }
}

bool ReplyQueue::drain(Session& s, int* r) {
  while (!wire_.empty()) {
    if (!pass_one(s, r)) return false;
  }
  return true;
}

void ReplyQueue::finish(Session& s) {
  // Cleared first, so that draining starts no new commands. The fates change before the drain too,
  // so that take stores nothing of what is still to come.
  on_complete = nullptr;
  for (const CommandRef& c : claimed_) c->fate = QueuedCommand::Fate::kDrop;
  while (!ahead_.empty()) drop(*ahead_.front());
  for (const CommandRef& c : claimed_) release(*c);
  claimed_.clear();
  int r = 0;
  bool ok = drain(s, &r);
  wire_.clear();
  if (!ok) read_failed(s, r);
}

}  // namespace fetcher
