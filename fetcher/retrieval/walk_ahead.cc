#include "fetcher/retrieval/walk_ahead.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/run/setting_table.h"

namespace fetcher {

WalkAhead::WalkAhead(Session& s, Peek peek)
    : s_(s), peek_(std::move(peek)), queue_(std::make_shared<ReplyQueue>()) {
  queue_->on_complete = [this](QueuedCommand& c) { completed(c); };
  s_.replies = queue_;
  const Settings& st = s_.settings;
  look_ = {st.rescan, st.new_max, st.max_len, st.max_article, st.get_hdr};
}

WalkAhead::Group* WalkAhead::find(int64_t tag) {
  for (Group& g : groups_) {
    if (g.tag == tag) return &g;
  }
  return nullptr;
}

void WalkAhead::forget_selection(Group& g) {
  g.selection.reset();
  queue_->hold(-g.selection_bytes);
  g.selection_bytes = 0;
}

void WalkAhead::begin_line(int64_t serial, const std::string& line) {
  current_ = serial;
  current_line_ = line;
  queue_->begin_line(serial);
  while (!groups_.empty() && groups_.front().tag < serial) {
    forget_selection(groups_.front());
    groups_.pop_front();
  }
  if (next_scan_ <= serial) {
    // The look ahead starts again here, with the settings as they are now.
    next_scan_ = serial;
    const Settings& st = s_.settings;
    look_ = {st.rescan, st.new_max, st.max_len, st.max_article, st.get_hdr};
  }
  const Group* g = find(serial);
  walk_done_ = g == nullptr || g->selected;
}

void WalkAhead::top_up() { pump(); }

bool WalkAhead::scan_more() {
  const Settings& st = s_.settings;
  auto ahead_count = [&] {
    return std::count_if(groups_.begin(), groups_.end(),
                         [&](const Group& g) { return g.tag > current_; });
  };
  if (ahead_count() >= st.group_stack || queue_->committed_bytes() >= kAheadHoldLimit) {
    return false;
  }
  std::string line;
  if (next_scan_ == current_) {
    line = current_line_;
  } else if (!peek_ || !peek_(static_cast<size_t>(next_scan_ - current_ - 1), &line)) {
    return false;
  } else {
    line = common::trim(line);
  }
  const size_t before = groups_.size();
  if (!scan(line, next_scan_)) return false;
  // A GROUP that found no room goes out later.
  if (groups_.size() > before && groups_.back().group == nullptr) {
    groups_.pop_back();
    return false;
  }
  ++next_scan_;
  return true;
}

void WalkAhead::pump() {
  if (s_.settings.xover == 0 || stopped_ || pumping_) return;
  pumping_ = true;
  // The XOVERs whose GROUP reply is in, in the walk's order.
  for (Group& g : groups_) {
    if (g.tag <= current_ || g.xover_wanted.empty()) continue;
    if (queue_->committed_bytes() + g.xover_expected > kAheadHoldLimit) break;
    CommandRef c = queue_->send_ahead(s_, g.xover_wanted, ReplyShape::kXover, g.tag, g.name,
                                      g.xover_expected);
    if (c == nullptr) break;
    g.xover = c;
    g.xover_wanted.clear();
  }
  run_chain();
  while (scan_more()) {
  }
  pumping_ = false;
}

bool WalkAhead::scan(const std::string& line, int64_t tag) {
  if (line.empty() || line[0] == '#') return true;
  if (line[0] == '$') {
    size_t colon = line.find(':');
    // A command directive, or a setting typed wrong: the walk goes there
    // first.
    if (colon == std::string::npos) return false;
    const SettingRow* row = subscription_setting(line.substr(0, colon + 1));
    if (row == nullptr) return false;
    // Read at start-up only, or by nothing: the look ahead goes on past it.
    if (!read_as_directive(*row)) return true;
    if ((row->rules & kOnlyWithXover) && s_.settings.xover == 0) return true;
    // As the walk takes it. A value it cannot take ends the run on that
    // line, and nothing is sent for the lines after it.
    std::string fault;
    std::optional<int32_t> n = directive_setting(*row, line.substr(colon + 1), &fault);
    if (!n) return false;
    if (!(row->rules & kShapesGroupCommands)) return true;
    // The look ahead's own copy of the settings that shape a group's
    // commands.
    struct Followed {
      int32_t Settings::*setting;
      int32_t Look::*look;
    };
    static constexpr Followed kFollowed[] = {
        {&Settings::rescan, &Look::rescan},
        {&Settings::new_max, &Look::new_max},
        {&Settings::max_len, &Look::max_len},
        {&Settings::max_article, &Look::max_article},
        {&Settings::get_hdr, &Look::get_hdr},
    };
    for (const Followed& f : kFollowed) {
      if (row->number == f.setting) {
        look_.*f.look = *n;
        return true;
      }
    }
    // One the look ahead cannot follow: the walk goes there first.
    return false;
  }
  Group g;
  g.tag = tag;
  g.name = group_name(line);
  g.pointer = group_pointer(line);
  g.look = look_;
  if (g.pointer == 0) g.pointer = -static_cast<int64_t>(look_.new_max);
  g.group = queue_->send_ahead(s_, "GROUP " + g.name, ReplyShape::kLine, tag, "");
  groups_.push_back(std::move(g));
  return true;
}

void WalkAhead::completed(QueuedCommand& c) {
  for (Group& g : groups_) {
    if (g.group.get() == &c) {
      group_reply(g);
      break;
    }
  }
  pump();
}

void WalkAhead::group_reply(Group& g) {
  g.group_seen = true;
  std::string rest = g.group->status;
  int32_t code = response_code(rest);
  int32_t count = 0;
  if (code == 211) {
    try {
      count = common::take_number(rest, '\t');
      g.first = common::take_number(rest, '\t');
      g.last = common::take_number(rest, '\t');
      g.ok = true;
    } catch (const common::NumberOutOfRange&) {
      g.ok = false;
    }
  }
  if (!g.ok) {
    // 411 leaves the group out, as the walk will; anything else (480, a
    // server in trouble) stops the look ahead: the walk sees it first.
    if (code != 411) stopped_ = true;
    return;
  }
  g.start = where_to_start(g.pointer, g.look.rescan, g.first, g.last);
  if (count <= 0 || g.last < g.first) g.start = static_cast<int64_t>(g.last) + 1;  // empty
  if (g.start > g.last) return;
  g.xover_wanted = xover_command(g.start, g.last);
  g.xover_expected = (static_cast<int64_t>(g.last) - g.start + 1) * kOverviewLineEstimate;
}

void WalkAhead::run_chain() {
  // Without XOVER (the server refused it) the walk selects nothing from
  // an overview: nothing is selected or asked for ahead of it either.
  if (!walk_done_ || s_.settings.xover == 0) return;
  for (Group& g : groups_) {
    if (g.tag <= current_ || g.selected) continue;
    if (stopped_ || !g.group_seen) return;
    if (!g.ok || g.start > g.last || g.look.get_hdr != 0) {
      g.selected = true;  // nothing of it goes into the duplicate test
      continue;
    }
    // An overview not sent ahead, or dropped as it outgrew the room, or
    // read after a GROUP that was refused: the walk reads it itself.
    if (!g.xover || !g.xover->complete || g.xover->fate != QueuedCommand::Fate::kAhead) return;
    if (g.xover->reselect != nullptr && g.xover->reselect->refused) {
      queue_->drop(*g.xover);
      return;
    }
    if (g.xover->code == 420 || g.xover->code == 423) {
      g.selected = true;
      continue;
    }
    if (g.xover->code != 224) {
      // The walk goes on without XOVER from that group on.
      stopped_ = true;
      return;
    }
    look_at(g);
  }
}

void WalkAhead::look_at(Group& g) {
  g.selected = true;
  auto ahead = std::make_unique<AheadSelection>(s_);
  HeldLines lines(g.xover->text, s_, ahead->output);
  ahead->selection = select_overview(
      s_, g.name, static_cast<int32_t>(g.start), g.last, g.look.max_len, g.look.max_article,
      [&lines](std::string& overview) { return lines.next(overview); }, ahead->output);
  // The overview's text has served: the walk reads only its status line.
  queue_->keep_status_line(*g.xover);
  ahead->selection.shrink();
  ahead->output.shrink();
  g.selection_bytes = ahead->bytes();
  queue_->hold(g.selection_bytes);
  g.selection = std::move(ahead);
  // The group's first requests, as the walk's window would send them.
  const std::vector<int32_t>& numbers = g.selection->selection.numbers;
  const std::vector<int32_t>& sizes = g.selection->selection.sizes;
  const ArticleWindow window = article_window(s_.settings);
  int64_t requested_bytes = 0;
  for (size_t k = 0; k < numbers.size() && k < static_cast<size_t>(window.commands); ++k) {
    const int64_t expected = expected_article_bytes(sizes[k]);
    if (k > 0 && requested_bytes + expected > window.bytes) break;
    if (queue_->committed_bytes() + expected > kAheadHoldLimit) break;
    if (queue_->send_ahead(s_, "ARTICLE" + common::format_number(numbers[k]),
                           ReplyShape::kArticle, g.tag, g.name, expected) == nullptr) {
      break;
    }
    requested_bytes += expected;
  }
}

void WalkAhead::selection_done() {
  if (walk_done_) return;
  walk_done_ = true;
  run_chain();
}

std::unique_ptr<AheadSelection> WalkAhead::take_selection(const std::string& xover_command) {
  Group* g = find(current_);
  if (g == nullptr || g->selection == nullptr || !g->xover ||
      !ReplyQueue::matches(g->xover->command, xover_command)) {
    return nullptr;
  }
  std::unique_ptr<AheadSelection> taken = std::move(g->selection);
  forget_selection(*g);
  return taken;
}

void WalkAhead::finish() {
  for (Group& g : groups_) forget_selection(g);
  groups_.clear();
  queue_->finish(s_);
  s_.replies = nullptr;
}

std::unique_ptr<AheadSelection> walk_ahead_selection(Session& s,
                                                     const std::string& xover_command) {
  return s.ahead != nullptr ? s.ahead->take_selection(xover_command) : nullptr;
}

void walk_ahead_selection_done(Session& s) {
  if (s.ahead != nullptr) s.ahead->selection_done();
}

}  // namespace fetcher
