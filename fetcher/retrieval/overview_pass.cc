/*
 * Turns a group's overview reply into the list of articles to fetch, and keeps what the user sees
 * of that work apart from the work itself. select_overview pulls lines from a callback, a role
 * HeldLines::next can fill from a reply held in memory, and sends each message, log line and count
 * to a PassOutput. That either acts at once or packs the steps into a string for play() to do
 * later, in the same order. The duplicate look-up and the switch of settings.xover are never put
 * off, since later lines depend on them.
 */
#include "fetcher/retrieval/overview_pass.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "fetcher/link/link.h"
#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/retrieval/kill_file.h"
#include "fetcher/run/run.h"
#include "fetcher/run/session.h"

namespace fetcher {

// A kept step copies its text, so the caller's view need not outlive the call. "Got: " takes ten
// bytes: one for the kind, four for the length, five for the text.
void PassOutput::step(Kind k, std::string_view text) {
  if (!deferred_) {
    run(k, text, 0);
    return;
  }
  steps_.push_back(k);
  if (!carries_text(k)) return;
  const uint32_t length = static_cast<uint32_t>(text.size());
  steps_.append(reinterpret_cast<const char*>(&length), sizeof length);
  steps_.append(text);
}

void PassOutput::step_number(Kind k, int32_t n) {
  if (!deferred_) {
    run(k, {}, n);
    return;
  }
  steps_.push_back(k);
  steps_.append(reinterpret_cast<const char*>(&n), sizeof n);
}

void PassOutput::run(Kind k, std::string_view text, int32_t n) {
  Screen& screen = s_.screen;
  switch (k) {
    case kPrint:
      screen.print(text);
      break;
    case kPrintLine:
      screen.print_line(text);
      break;
    case kPrintNotice:
      screen.print_notice(text);
      break;
    case kNewLine:
      screen.new_line();
      break;
    case kLog:
      log_line(s_, std::string(text));
      break;
    case kNumberIfDue:
      // Asked when the step is done, not when it was recorded: a deferred number is judged by the
      // clock at play().
      if (!screen.redraw_due(s_.platform.clock.monotonic_millis())) break;
      [[fallthrough]];
    case kNumber:
      screen.print_at_column(column_, common::format_number(n));
      break;
    case kMoveColumn:
      screen.print(text);
      column_ = screen.column() + 1;
      break;
    case kKilled:
      ++s_.counters.killed_total;
      break;
    case kArticle:
      report_article(s_, n);
      break;
  }
}

void PassOutput::play(int column) {
  column_ = column;
  size_t pos = 0;
  while (pos < steps_.size()) {
    const Kind k = static_cast<Kind>(steps_[pos++]);
    uint32_t word = 0;
    if (carries_text(k) || carries_number(k)) {
      // The word can start at any byte offset, so it is copied out and not read through a cast
      // pointer.
      std::memcpy(&word, steps_.data() + pos, sizeof word);
      pos += sizeof word;
    }
    if (carries_text(k)) {
      run(k, std::string_view(steps_).substr(pos, word), 0);
      pos += word;
    } else {
      int32_t n = 0;
      std::memcpy(&n, &word, sizeof n);
      run(k, {}, n);
    }
  }
  // The swap gives the memory back, which clear() would not promise; bytes() counts capacity, not
  // length.
  std::string().swap(steps_);
}

HeldLines::HeldLines(const std::string& text, Session& s, PassOutput& out)
    : text_(text), shown_((s.settings.debug_flags & 2) != 0), out_(out) {
  const size_t lf = text_.find('\n');  // past the status line
  pos_ = lf == std::string::npos ? text_.size() : lf + 1;
}

bool HeldLines::next(std::string& line) {
  if (pos_ >= text_.size()) return false;
  size_t lf = text_.find('\n', pos_);
  if (lf == std::string::npos) lf = text_.size();
  const std::string_view whole = std::string_view(text_).substr(pos_, lf - pos_);
  pos_ = lf + 1;
  if (shown_) {
    // The pieces of a receive buffer each that the walk would read.
    const size_t cap = static_cast<size_t>(kReceiveBufferSize);
    size_t at = 0;
    // Runs at least once, so that an empty line still shows its "Got: ".
    do {
      const size_t n = std::min(whole.size() - at, cap);
      out_.print("Got: ");
      out_.print_line(common::visible(std::string(whole.substr(at, n))));
      at += n;
    } while (at < whole.size());
  }
  line.assign(whole.substr(0, kMaxJoinedLine));
  // The text must have no CR before its LF, or the closing dot would not compare equal. The caller
  // must stop at this false: pos_ is already past the dot, and another call would read on.
  if (line == ".") return false;
  if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
  return true;
}

OverviewSelection select_overview(Session& s, const std::string& group, int32_t next,
                                  int32_t last, int32_t max_len, int32_t max_article,
                                  const std::function<bool(std::string&)>& next_line,
                                  PassOutput& out) {
  OverviewSelection selection;
  std::vector<int32_t>& selected = selection.numbers;
  GroupKills kills(s, group);
  std::string overview;
  int32_t pointer = next;
  int32_t kept = 0;  // articles an earlier run left whole in the spool
  while (next_line(overview)) {
    int32_t number = 0;
    int32_t size = 0;
    OverviewLine verdict = judge_overview_line(overview, next, last, max_len, &number, &size);
    if (verdict == OverviewLine::kIgnored) {
      out.new_line();
      out.print_line("Ignored overview line: " + common::visible(overview.substr(0, 60)));
      continue;
    }
    // From here the pointer passes the article whatever becomes of it; an ignored line leaves it
    // where it was.
    pointer = number;
    out.show_number(pointer, false);
    if (verdict == OverviewLine::kTooLong) {
      out.log("ARTICLE TOO LONG (" + std::to_string(size) + " bytes): " + overview);
      out.show_number(pointer, true);
      out.print_line("  Warning: Article too long! (" + common::format_number(size) + "bytes)");
      out.print_and_move_column("XOVER" + common::format_number(pointer) + "- ");
      continue;
    }
    bool duplicate = false;
    if (already_stored(s, overview_field(overview, 5))) {
      duplicate = true;
      ++kept;
    } else {
      // Zero is a duplicate; below -1 is a full buffer, which still leaves the article to be
      // selected unless a rule kills it.
      const int result = look_up_article(s, overview);
      // A full buffer ends the duplicate test for the rest of the run at
      // once; what it shows comes with the rest of the pass's output.
      if (result < -1) s.settings.xover = 2;
      // Only a duplicate and a full buffer show anything.
      if (result == 0 || result < -1) out.article_result(result);
      duplicate = result == 0;
      // A killed article is dealt with as a duplicate is; its Message-ID is
      // in the buffer already, for the groups it is crossposted to.
      if (!duplicate && kills.kill(overview, pointer, out)) duplicate = true;
    }
    if (!duplicate) {
      // The three vectors grow and are cut together: an index means the same article in each.
      selected.push_back(pointer);
      selection.sizes.push_back(size);
      selection.ids.push_back(message_id_hash(overview_field(overview, 5)));
    }
    selection.listed.push_back({pointer, duplicate});
  }
  selection.pointer = pointer;
  out.show_number(pointer, true);
  out.new_line();
  if (kept > 0) out.print_line(kept_report(kept));

  // With 25 selected and a limit of 10 the first 10 stay, while pointer and listed still cover all
  // 25. Zero or less sets no limit, and testing that first keeps the cast from turning a negative
  // into a huge size.
  if (max_article > 0 && selected.size() > static_cast<size_t>(max_article)) {
    std::string warning =
        "WARNING: Too many articles! Loading" + common::format_number(max_article) + " articles";
    out.log(warning);
    out.print_notice(warning + (s.screen.smart() ? "\a" : ""));
    selected.resize(static_cast<size_t>(max_article));
    selection.sizes.resize(selected.size());
    selection.ids.resize(selected.size());
  }
  return selection;
}

}  // namespace fetcher
