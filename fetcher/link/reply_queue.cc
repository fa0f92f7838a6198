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

// True when a GROUP reply selects group: a 211 whose group name, when it
// gives one, is that group.
bool selects(const std::string& reply, const std::string& group) {
  std::string rest = reply;
  if (response_code(rest) != 211) return false;
  try {
    for (int i = 0; i < 3; ++i) common::take_number(rest, '\t');
  } catch (const common::NumberOutOfRange&) {
    return false;
  }
  std::string name = common::trim(rest);
  name = name.substr(0, name.find_first_of(" \t"));
  return name.empty() || name == group;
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

bool is_group(const std::string& command) { return common::starts_with_nocase(command, "GROUP "); }

int64_t largest_held = 0;

}  // namespace

ReplyShape ReplyQueue::shape_of(const std::string& command, bool* tracked) {
  *tracked = true;
  if (is_group(command)) return ReplyShape::kLine;
  if (common::starts_with_nocase(command, "XOVER")) return ReplyShape::kXover;
  if (common::starts_with_nocase(command, "NEWGROUPS ")) return ReplyShape::kNewGroups;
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

int64_t ReplyQueue::largest_held_bytes() { return largest_held; }

void ReplyQueue::forget_expected(QueuedCommand& c) {
  expected_left_ -= c.expected_left;
  c.expected_left = 0;
}

void ReplyQueue::release(QueuedCommand& c) {
  held_bytes_ -= static_cast<int64_t>(c.text.size() - c.read_pos);
  std::string().swap(c.text);
  c.read_pos = 0;
  forget_expected(c);
}

void ReplyQueue::drop(QueuedCommand& c) {
  release(c);
  c.fate = QueuedCommand::Fate::kDrop;
  // Comes last: for a complete reply ahead_ may hold the last reference, and c is gone after the
  // erase. An unfinished one stays in wire_, since its lines still arrive and must be read past.
  remove_from(ahead_, &c);
}

void ReplyQueue::keep_status_line(QueuedCommand& c) {
  const size_t lf = c.text.find('\n', c.read_pos);
  if (lf == std::string::npos) return;
  held_bytes_ -= static_cast<int64_t>(c.text.size() - (lf + 1));
  c.text.resize(lf + 1);
  c.text.shrink_to_fit();
}

void ReplyQueue::hold(int64_t bytes) {
  held_bytes_ += bytes;
  largest_held = std::max(largest_held, held_bytes_);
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

CommandRef ReplyQueue::reselect_walk_group(Session& s) {
  if (walk_group_.empty() || wire_group_ == walk_group_) return nullptr;
  return put(s, "GROUP " + walk_group_, ReplyShape::kLine, tag_, QueuedCommand::Fate::kCheck);
}

CommandRef ReplyQueue::put(Session& s, const std::string& command, ReplyShape shape,
                           int64_t tag, QueuedCommand::Fate fate) {
  const int64_t bytes = static_cast<int64_t>(command.size()) + 2;
  // The walk's own commands wait for room; the look-ahead never gets
  // here without it (send_ahead).
  while (!wire_.empty() && unanswered_bytes_ + bytes > kUnansweredLimit) {
    int r = 0;
    if (!pass_one(s, &r)) {
      if (r <= kLinkFailure) read_failed(s, r);
      std::string ignored;
      break_prompt(s, ignored, 0);
    }
  }
  auto c = std::make_shared<QueuedCommand>();
  c->serial = next_serial_++;
  c->command = command;
  c->shape = shape;
  c->tag = tag;
  c->fate = fate;
  c->command_bytes = bytes;
  if (is_group(command)) {
    wire_group_ = command.substr(6);
  } else if (last_group_ != nullptr && last_group_->fate == QueuedCommand::Fate::kCheck) {
    // The GROUP sent last selected the group for this command: that one's
    // reply decides whether this reply is the group's.
    c->reselect = last_group_;
  }
  transmit(s, command);
  unanswered_bytes_ += bytes;
  wire_.push_back(c);
  if (is_group(command)) last_group_ = c;
  return c;
}

CommandRef ReplyQueue::send_ahead(Session& s, const std::string& command, ReplyShape shape,
                                  int64_t tag, const std::string& group,
                                  int64_t expected_bytes) {
  const bool needs_group = shape != ReplyShape::kLine && !group.empty() && wire_group_ != group;
  int64_t bytes = static_cast<int64_t>(command.size()) + 2;
  if (needs_group) bytes += static_cast<int64_t>(group.size()) + 8;
  if (unanswered_bytes_ + bytes > kUnansweredLimit) return nullptr;
  if (needs_group) put(s, "GROUP " + group, ReplyShape::kLine, tag, QueuedCommand::Fate::kCheck);
  CommandRef c = put(s, command, shape, tag, QueuedCommand::Fate::kAhead);
  c->expected_left = expected_bytes;
  expected_left_ += expected_bytes;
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
    // after its GROUP (also by what the replies read meanwhile sent).
    refused_reply_.clear();
    for (;;) {
      CommandRef check = reselect_walk_group(s);
      int r = 0;
      while (!drain(s, &r)) {
        if (r <= kLinkFailure) read_failed(s, r);
        std::string ignored;
        break_prompt(s, ignored, 0);
      }
      if (check != nullptr && check->refused) refused_reply_ = check->status;
      if (walk_group_.empty() || wire_group_ == walk_group_) break;
    }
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
    if (group) walk_group_ = command.substr(6);
    return;
  }
  drop_for_line(ahead_.size());
  // Commands for the walk's group went out while others were selected.
  if (!group) reselect_walk_group(s);
  claimed_.push_back(put(s, command, shape, tag_, QueuedCommand::Fate::kClaimed));
  if (group) walk_group_ = command.substr(6);
}

void ReplyQueue::resend(Session& s, const std::string& command) {
  bool tracked = false;
  ReplyShape shape = shape_of(command, &tracked);
  if (!tracked || (claimed_.empty() && wire_.empty())) {
    // Nothing is being followed: the command goes out as without a queue.
    transmit(s, command);
    return;
  }
  put(s, command, shape, tag_, QueuedCommand::Fate::kDrop);
}

void ReplyQueue::answered(QueuedCommand& c) {
  unanswered_bytes_ -= c.command_bytes;
  c.command_bytes = 0;
}

void ReplyQueue::completed(QueuedCommand& c) {
  c.complete = true;
  forget_expected(c);
  if (c.fate == QueuedCommand::Fate::kCheck) {
    c.refused = !selects(c.status, c.command.substr(6));
  }
}

void ReplyQueue::take(QueuedCommand& c, std::string_view bytes, bool ends_line, bool store) {
  if (c.line_length == 0 && !bytes.empty()) c.line_first = bytes[0];
  c.line_length += static_cast<int64_t>(bytes.size());
  if (!c.status_done && c.status.size() < kStatusKept) {
    c.status.append(bytes.substr(0, kStatusKept - c.status.size()));
  }
  const int64_t wire_bytes = static_cast<int64_t>(bytes.size()) + (ends_line ? 2 : 0);
  const int64_t arrived = std::min(c.expected_left, wire_bytes);
  c.expected_left -= arrived;
  expected_left_ -= arrived;
  if (store) {
    c.text.append(bytes);
    if (ends_line) c.text.push_back('\n');
    held_bytes_ += static_cast<int64_t>(bytes.size()) + (ends_line ? 1 : 0);
    largest_held = std::max(largest_held, held_bytes_);
    // A reply sent ahead that outgrows what may be held goes: the walk
    // asks for it again when it gets there.
    if (c.fate == QueuedCommand::Fate::kAhead && held_bytes_ > kAheadHoldLimit) drop(c);
  }
  if (!ends_line) return;
  const bool dot = c.line_length == 1 && c.line_first == '.';
  c.line_length = 0;
  if (!c.status_done) {
    c.status_done = true;
    c.code = code_of(c.status);
    answered(c);
    if (!text_follows(c.shape, c.code)) completed(c);
  } else if (dot) {
    completed(c);
  }
}

bool ReplyQueue::pass_one(Session& s, int* r) {
  char buffer[kReceiveBufferSize];
  CommandRef c = wire_.front();
  const bool store =
      c->fate == QueuedCommand::Fate::kAhead || c->fate == QueuedCommand::Fate::kClaimed;
  int n = s.link.link_read_line(buffer, kReceiveBufferSize);
  if (n <= kLinkFailure) {
    *r = n;
    return false;
  }
  if (n < 0) {
    // Ctrl-B: what came of the line so far is part of it.
    take(*c, std::string_view(buffer, static_cast<size_t>(-(n + 1))), false, store);
    *r = -1;
    return false;
  }
  take(*c, std::string_view(buffer, static_cast<size_t>(n)), !s.link.line_cut(), store);
  if (c->complete) {
    wire_.pop_front();
    if (c->fate == QueuedCommand::Fate::kAhead && on_complete) on_complete(*c);
  }
  return true;
}

int ReplyQueue::broken_off(int r) {
  // A Ctrl-B while a reply before the walk's was read: its bytes are kept
  // with that reply, and the walk's line has nothing yet.
  held_break_ = r > kLinkFailure;
  return r;
}

bool ReplyQueue::refused_reselect(std::string* reply) const {
  if (refused_reply_.empty()) return false;
  *reply = refused_reply_;
  return true;
}

int ReplyQueue::read_line(Session& s, char* buffer, int capacity, bool* cut) {
  held_break_ = false;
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
      forget_expected(*c);
      c->fate = QueuedCommand::Fate::kClaimed;
      claimed_.push_back(c);
    }
    CommandRef t = claimed_.front();
    if (t->serial != head_serial_) {
      // A new reply: it depends on the GROUP that selected its group.
      head_serial_ = t->serial;
      refused_reply_.clear();
      while (t->reselect != nullptr && !t->reselect->complete) {
        int r = 0;
        if (!pass_one(s, &r)) return broken_off(r);
      }
      if (t->reselect != nullptr && t->reselect->refused) refused_reply_ = t->reselect->status;
    }
    if (t->read_pos < t->text.size()) {
      const size_t lf = t->text.find('\n', t->read_pos);
      const size_t avail = (lf == std::string::npos ? t->text.size() : lf) - t->read_pos;
      const size_t cap = static_cast<size_t>(capacity);
      if (lf == std::string::npos && avail < cap && !t->complete) {
        // The line goes on on the wire: it is handed out whole.
        int r = 0;
        if (!pass_one(s, &r)) {
          if (r > kLinkFailure) {
            const size_t n = std::min(avail, cap);
            std::copy_n(t->text.data() + t->read_pos, n, buffer);
            held_break_ = true;
            return -static_cast<int>(n) - 1;
          }
          return r;
        }
        continue;
      }
      const size_t n = std::min(avail, cap);
      std::copy_n(t->text.data() + t->read_pos, n, buffer);
      *cut = avail > cap || lf == std::string::npos;
      size_t used = n + (*cut ? 0 : 1);
      t->read_pos += used;
      held_bytes_ -= static_cast<int64_t>(used);
      // What was handed out goes, once it is a good part of what is kept.
      if (t->read_pos == t->text.size()) {
        t->text.clear();
        t->read_pos = 0;
      } else if (t->read_pos > (1 << 16) && t->read_pos > t->text.size() / 2) {
        t->text.erase(0, t->read_pos);
        t->read_pos = 0;
      }
      return static_cast<int>(n);
    }
    if (t->complete) {
      claimed_.pop_front();
      continue;
    }
    while (wire_.front() != t) {
      int r = 0;
      if (!pass_one(s, &r)) return broken_off(r);
    }
    int n = s.link.link_read_line(buffer, capacity);
    if (n <= kLinkFailure) return n;
    if (n < 0) {
      // Ctrl-B: the line so far is kept, so that it comes whole after the
      // break dialogue.
      take(*t, std::string_view(buffer, static_cast<size_t>(-(n + 1))), false, true);
      held_break_ = true;
      return n;
    }
    *cut = s.link.line_cut();
    // The walk takes the line itself; the queue only follows its end.
    take(*t, std::string_view(buffer, static_cast<size_t>(n)), !*cut, false);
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
  on_complete = nullptr;
  for (const CommandRef& c : claimed_) c->fate = QueuedCommand::Fate::kDrop;
  while (!ahead_.empty()) drop(*ahead_.front());
  for (const CommandRef& c : claimed_) release(*c);
  claimed_.clear();
  int r = 0;
  while (!drain(s, &r)) {
    if (r <= kLinkFailure) {
      wire_.clear();
      read_failed(s, r);
    }
    std::string ignored;
    break_prompt(s, ignored, 0);
  }
  wire_.clear();
}

}  // namespace fetcher
