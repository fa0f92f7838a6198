#include "fetcher/lookup_posting/lookup.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>

#include "common/dir_search.h"
#include "common/text.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/link/exchange.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/run/run.h"

namespace fetcher {

namespace {

// The commands of the fetch pipeline whose replies are still to be read,
// oldest first. The server answers in the order sent, so this is also the
// order of the replies on their way.
enum class Pending { kArticle, kNext };

// A number as the screen shows it: leading and trailing blank.
std::string screen_number(int64_t n) { return common::format_number(n) + " "; }

// The reply line to ARTICLE as the article's row shows it: the first 60
// characters after the code, up to and including the Message-ID's ">".
std::string shown_reply(const std::string& rest) {
  std::string text = rest.substr(0, 60);
  text.resize(60, ' ');
  size_t gt = text.find('>');
  if (gt != std::string::npos) text.resize(gt + 1);
  return common::visible(text);
}

// The replies that say an article is not there (and the pipelined NEXT
// that runs past the end): the walk passes it. Every other reply that is
// not the article's is a fault of the moment, and the group stops before
// the article, so that the next run asks for it again.
bool no_such_article(int32_t code) { return code == 423 || code == 430; }
bool no_next_article(int32_t code) { return code == 421 || no_such_article(code); }

// The one line, on the screen and in the log, of a group that stops at a
// reply that is a fault of the moment.
void report_stop(Session& s, const std::string& what, const std::string& reply) {
  const std::string text = what + ": " + common::visible(reply) +
                           "; the group stops here and the next run asks again";
  log_line(s, text);
  if (s.screen.column() != 0) s.screen.new_line();
  s.screen.print_notice(text + (s.screen.smart() ? "\a" : ""));
}

}  // namespace

void fetch_group_lookup(Session& s, std::string& line) {
  Settings& st = s.settings;
  Screen& screen = s.screen;
  const std::string stripped = common::trim(line);
  if (stripped.empty()) return;
  OpenedGroup group;
  if (!open_group(s, stripped, &group)) return;
  const std::string& name = group.name;
  std::string& destination = group.destination;  // write_article moves it on
  const int32_t first = group.first;
  int32_t last = group.last;
  int64_t pointer = group.pointer;  // 64 bits: nothing below can overflow it
  std::string reply;
  std::string rest;
  int32_t code = 0;

  if (pointer < 0) pointer += last;
  if (pointer < first) pointer = static_cast<int64_t>(first) - 1;
  if (pointer > last) pointer = last;
  // Article numbers start at 1: an empty group reported as "0 0 0" (or a
  // first of 0) must not send STAT 0.
  if (pointer < 0) pointer = 0;

  // The search: the first new article that still exists.
  screen.print("Lookup: ");
  const int column = screen.column() + 1;
  bool found = false;
  int32_t n = static_cast<int32_t>(pointer);  // the number last tried
  // An empty group (count 0, or last below first) has nothing to look for.
  const int32_t search_end = group.count <= 0 || last < first ? n : last;
  int32_t last_tried = -1;
  // Articles at the start that an earlier run stored whole: passed over
  // by their Message-ID in the STAT reply, and counted by the pointer.
  int32_t kept = 0;
  bool stopped = false;  // a reply of the search that stops the group
  while (n < search_end) {
    last_tried = ++n;
    if (screen.redraw_due(s.platform.clock.monotonic_millis())) {
      screen.print_at_column(column, screen_number(n));
    }
    send_command(s, "STAT" + common::format_number(n));
    read_reply(s, reply);
    std::string refused;
    if (reselect_refused(s, &refused)) {
      // Commands for later groups went out after this group's GROUP, and
      // the GROUP that was to select it again was refused: the STAT was
      // answered for another group. The group ends as on that GROUP's
      // reply. (Only the group's first command can need it: nothing else
      // is sent ahead without XOVER.)
      screen.new_line();
      show_refused_reselect(s, refused);
      if (kept > 0) line = group_line(name, n - 1);
      return;
    }
    rest = reply;
    const int32_t stat_code = response_code(rest);
    if (stat_code == 223 && !already_stored(s, reply_message_id(rest))) {
      found = true;
      break;
    }
    if (stat_code == 223) {
      ++kept;
    } else if (!no_such_article(stat_code)) {
      stopped = true;
      break;
    }
    const int32_t tried = n;
    check_limits_and_keys(s, n, first, last);
    if (s.group_state == kStateEsc || s.group_state == kStateSkip) {
      if (kept > 0 && s.group_state == kStateEsc && n == tried) line = group_line(name, n);
      return;
    }
  }
  if (last_tried >= 0) screen.print_at_column(column, screen_number(last_tried));
  screen.new_line();
  if (kept > 0) report_kept(s, kept);
  if (stopped) {
    rest = reply;
    if (response_code(rest) == 480) stop_for_login(s, reply);
    report_stop(s, "STAT" + common::format_number(n) + " failed", reply);
    // What the search passed (stored before, or not there) stays passed.
    if (kept > 0) line = group_line(name, n - 1);
    return;
  }
  if (!found) {
    // The user chose a new pointer with the keys: it holds even when no
    // article was found behind it. Articles passed over as stored count.
    if (s.group_state == kStateNext || kept > 0) line = group_line(name, n);
    return;
  }

  // The fetch.
  RunCounters& counters = s.counters;
  const int64_t expected = static_cast<int64_t>(last) - n + 1;
  counters.remaining_count = static_cast<int32_t>(expected);
  if (st.max_article > 0 && expected > st.max_article) {
    const std::string warning =
        "Warning: Too many articles! Loading" + common::format_number(st.max_article) + " articles";
    log_line(s, warning);
    screen.print_notice(warning + (screen.smart() ? "\a" : ""));
    last = n + st.max_article - 1;
    counters.remaining_count = st.max_article;
  }

  // A cmd_stack of 0 or below still keeps one pair ahead, so that the
  // server has the next command before it has finished an article.
  // Commands due later in the pass are held back (see pipeline_batch):
  // owed follows pending in the order of the conversation.
  const int32_t depth = std::max<int32_t>(st.cmd_stack, 1);
  const size_t batch = 2 * static_cast<size_t>(pipeline_batch(depth));  // pairs of commands
  std::deque<Pending> pending;  // sent, replies to be read
  std::deque<Pending> owed;     // due, not sent yet
  auto send_now = [&](Pending p) {
    send_command(s, p == Pending::kArticle ? "ARTICLE" : "NEXT");
    pending.push_back(p);
  };
  auto send = [&](Pending p) { owed.push_back(p); };
  // Before a reply is read: the held commands go out unless the link
  // batches, and then when the reply is one of theirs, half the window is
  // owed, or nothing arrives in time.
  auto release_owed = [&] {
    if (owed.empty()) return;
    if (!s.link.batching() || pending.empty() || owed.size() >= batch ||
        !s.link.data_within(kPipelineHoldMs)) {
      for (Pending p : owed) send_now(p);
      owed.clear();
    }
  };
  for (int64_t j = n, k = 0; j < last && k < depth; ++j, ++k) {
    send_now(Pending::kArticle);
    send_now(Pending::kNext);
  }
  send_now(Pending::kArticle);

  // n is the current article: the last one stored, or, before the first,
  // the one before the article found (those below it do not exist).
  // The article the next ARTICLE reply brings: the one found, then the
  // one each NEXT moved to.
  int32_t coming = n;
  n = n - 1;
  bool stored = false;
  bool article_due = false;  // a NEXT is on its way; its ARTICLE goes with the next pass
  // A reply that stops the group: its line goes out at once, the drain
  // reads what is still due, and the pointer stays at the last article
  // stored before it. A 480 ends the walk once the drain is done.
  std::string login_reply;
  auto stop_at = [&](const std::string& what) {
    if (code == 480) {
      login_reply = reply;
    } else {
      report_stop(s, what, reply);
    }
  };
  for (;;) {
    if (article_due) send(Pending::kArticle);
    article_due = false;
    release_owed();
    read_reply(s, reply);
    pending.pop_front();
    rest = reply;
    code = response_code(rest);
    bool passed = false;  // not there: passed like a missing number
    if (code != 220) {
      if (has_text(code)) discard_text(s);
      if (!no_such_article(code)) {
        stop_at("ARTICLE" + common::format_number(coming) + " not fetched");
        break;
      }
      screen.print_line(common::visible(reply));
      passed = true;
    }
    std::string number = rest;
    int32_t got = 0;
    try {
      got = common::take_number(number, '\t');
    } catch (const common::NumberOutOfRange&) {
    }
    // A reply without a usable number is taken as the article after the
    // last one (the pointer must not fall back to 0; at the top of the 32-bit
    // range it stays there).
    if (passed) {
      n = std::max(n, coming);
    } else {
      n = got > 0 ? got : (n < INT32_MAX ? n + 1 : n);
      if (screen.column() < 14) screen.print(std::string(14 - screen.column(), ' '));
      screen.print(shown_reply(rest));
    }
    if (passed) {
      --counters.remaining_count;
    } else if (already_stored(s, reply_message_id(rest))) {
      // Stored by an earlier run: read, not stored a second time.
      discard_text(s);
      --counters.remaining_count;
    } else {
      // The index line goes in before the batch's first article: a batch
      // the index does not list would hide what a run that ends inside the
      // group stored (from the converter and from the next run's test for
      // articles already in the spool). One whose article never came whole
      // the next start-up drops.
      if (!stored && st.ka9q_root.empty()) append_area_index(s, destination, name);
      write_article(s, destination, "");
      stored = true;
    }
    // A run that ends inside the group keeps the pointer at this article.
    s.current_group_line = group_line(name, n);
    if (!passed) screen.new_line();

    if (static_cast<int64_t>(last) - n > depth) {
      send(Pending::kNext);
      article_due = true;
    }
    code = 0;
    bool next_read = false;
    release_owed();
    if (!pending.empty() && pending.front() == Pending::kNext) {
      read_reply(s, reply);
      pending.pop_front();
      rest = reply;
      code = response_code(rest);
      next_read = true;
      if (code == 223) {
        std::string moved = rest;
        int32_t to = 0;
        try {
          to = common::take_number(moved, '\t');
        } catch (const common::NumberOutOfRange&) {
        }
        coming = to > 0 ? to : (n < INT32_MAX ? n + 1 : n);
      } else {
        if (has_text(code)) discard_text(s);
        if (!no_next_article(code)) {
          stop_at("NEXT after article" + common::format_number(n) + " failed");
          break;
        }
      }
    }
    check_limits_and_keys(s, n, first, last);
    if (!next_read || code != 223 || !s.group_state.empty()) break;
  }

  // The drain: every reply still on its way is read before anything else
  // is sent. After a failed NEXT the pipelined ARTICLEs bring the current
  // article again; these texts are thrown away, not counted, and fetched
  // again in the next run.
  int32_t discarded = 0;
  while (!pending.empty()) {
    const Pending p = pending.front();
    pending.pop_front();
    read_reply(s, reply);
    rest = reply;
    code = response_code(rest);
    if (p == Pending::kArticle && has_text(code)) {
      ++discarded;
      screen.print("          Discarding Articles..." + screen_number(discarded));
      discard_text(s);
      screen.new_line();
    } else if (has_text(code)) {
      discard_text(s);  // a NEXT answered with a text: read, so that we stay in step
    }
  }

  if (!login_reply.empty()) stop_for_login(s, login_reply);
  line = group_line(name, n);
  screen.print_line("FIN: " + line + "  Written to: " + destination + " ***");
}

}  // namespace fetcher
