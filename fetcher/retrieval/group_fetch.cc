#include "fetcher/retrieval/group_fetch.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "common/keyboard.h"
#include "common/text.h"
#include "common/dir_search.h"
#include "fetcher/link/exchange.h"
#include "fetcher/link/reply_queue.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/overview_pass.h"
#include "fetcher/retrieval/remembered_ids.h"
#include "fetcher/retrieval/walk_ahead.h"
#include "fetcher/run/run.h"

namespace fetcher {

std::string group_name(const std::string& line) { return line.substr(0, line.find(' ')); }

namespace {

// Where the pointer of a group line starts and ends: the word after the
// name when it is a number; an empty range after the name when there is
// none (the user's own text may follow the name directly).
std::pair<size_t, size_t> pointer_range(const std::string& line) {
  const size_t gap = line.find(' ');
  if (gap == std::string::npos) return {line.size(), line.size()};
  const size_t start = line.find_first_not_of(" \t", gap);
  if (start == std::string::npos) return {gap, gap};
  size_t digit = start;
  if (line[digit] == '-' || line[digit] == '+') ++digit;
  if (digit == line.size() || !std::isdigit(static_cast<unsigned char>(line[digit]))) {
    return {gap, gap};
  }
  const size_t end = line.find_first_of(" \t", start);
  return {start, end == std::string::npos ? line.size() : end};
}

}  // namespace

int32_t group_pointer(const std::string& line) {
  const auto [start, end] = pointer_range(line);
  try {
    return common::numeric_value(std::string_view(line).substr(start, end - start));
  } catch (const common::NumberOutOfRange&) {
    return 0;  // not a pointer this program wrote: read the group anew
  }
}

std::string group_text(const std::string& line) { return line.substr(pointer_range(line).second); }

namespace {

// The batch name after name: its number one up, in the same width; "" when
// it has no such number.
std::string following_name(const std::string& pattern, const std::string& name) {
  const size_t first = pattern.find('?');
  const size_t last = pattern.rfind('?');
  if (first == std::string::npos || name.size() != pattern.size()) return "";
  std::string next = name;
  for (size_t i = last + 1; i-- > first;) {
    if (next[i] < '0' || next[i] > '9') return "";
    if (next[i] != '9') {
      ++next[i];
      return next;
    }
    next[i] = '0';
  }
  return "";  // all nines: next_free_name says why there is no more
}

}  // namespace

std::string claim_batch_name(Session& s, std::string name) {
  auto& owners = s.run.batch_owners;
  for (;;) {
    auto found = owners.find(name);
    if (found == owners.end() || found->second == &s) break;
    // Another connection's: the next name that is neither its nor a file.
    std::string next = following_name(s.settings.batch_pattern, name);
    while (!next.empty() && s.platform.files.file_size("spool/" + next) >= 0) {
      next = following_name(s.settings.batch_pattern, next);
    }
    if (next.empty()) break;  // all nines: the last name is shared
    name = next;
  }
  owners[name] = &s;
  return name;
}

bool group_destination(Session& s, const std::string& name, std::string* destination) {
  if (s.settings.ka9q_root.empty()) {
    // Only this run makes batches while it walks, one after the other: the
    // next free name is the one given last, or the first after it that no
    // batch took since. The directory is searched once per pattern, not
    // once per group (a walk of thousands of groups over a spool of
    // thousands of batches).
    Session::BatchName& known = s.next_batch;
    if (known.pattern == s.settings.batch_pattern && !known.name.empty()) {
      std::string candidate = known.name;
      while (!candidate.empty() &&
             s.platform.files.file_size("spool/" + candidate) >= 0) {
        candidate = following_name(known.pattern, candidate);
      }
      if (!candidate.empty()) {
        candidate = claim_batch_name(s, candidate);
        known.name = candidate;
        *destination = candidate;
        return true;
      }
    }
    *destination = claim_batch_name(s, common::next_free_name(s.search, s.settings.batch_pattern));
    known = {s.settings.batch_pattern, *destination};
    return true;
  }
  *destination = spool_destination(s, name);
  // Local groups live only in the local news spool.
  return !common::starts_with_nocase(name, "local.");
}

void stop_for_login(Session& s, const std::string& reply) {
  // Every further group would get the same answer: the walk stops here,
  // and error_exit keeps every line of the subscription file as it stands.
  s.screen.print_line(common::visible(reply));
  error_exit(s, Reason::kLoginRequired,
             s.settings.nntp_pass.empty()
                 ? "The server asks for a login: set $user: and $pass: in " + s.config_file
                 : "The server asks for a login although it took the one given: check "
                   "$user: and $pass: in " + s.config_file);
}

ArticleWindow article_window(const Settings& st) {
  // The longest ARTICLE command with its line end.
  constexpr int64_t kCommandBytes = 20;
  constexpr int32_t kMostCommands = static_cast<int32_t>(kUnansweredLimit / kCommandBytes);
  if (st.cmd_stack_set) {
    return {std::clamp<int32_t>(st.cmd_stack, 1, kMostCommands), INT64_MAX};
  }
  return {kMostCommands, kArticleWindowBytes};
}

bool reselect_refused(Session& s, std::string* group_reply) {
  return s.replies != nullptr && s.replies->refused_reselect(group_reply);
}

void show_refused_reselect(Session& s, const std::string& group_reply) {
  std::string rest = group_reply;
  if (response_code(rest) == 480) stop_for_login(s, group_reply);
  if (s.screen.smart()) s.screen.print("\a");
  s.screen.print_line(common::visible(rest));
}

bool select_group(Session& s, const std::string& name, int32_t* count, int32_t* first,
                  int32_t* last) {
  send_command(s, "GROUP " + name);
  std::string reply;
  read_reply(s, reply);
  std::string rest = reply;
  const int32_t code = response_code(rest);
  if (code == 211) {
    try {
      *count = common::take_number(rest, '\t');
      *first = common::take_number(rest, '\t');
      *last = common::take_number(rest, '\t');
      return true;
    } catch (const common::NumberOutOfRange&) {
      rest = reply;
    }
  }
  if (code == 480) stop_for_login(s, reply);
  if (s.screen.smart()) s.screen.print("\a");
  s.screen.print_line(common::visible(rest));
  return false;
}

bool open_group(Session& s, const std::string& stripped, OpenedGroup* group) {
  group->name = group_name(stripped);
  if (!group_destination(s, group->name, &group->destination)) return false;
  group->pointer = group_pointer(stripped);
  if (group->pointer == 0) group->pointer = -static_cast<int64_t>(s.settings.new_max);
  return select_group(s, group->name, &group->count, &group->first, &group->last);
}

std::string group_line(const std::string& name, int32_t pointer) {
  return name + " " + common::format_number(pointer);
}

std::string_view overview_field(std::string_view line, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) return {};
    start = tab + 1;
  }
  size_t end = line.find('\t', start);
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

void check_limits_and_keys(Session& s, int32_t& pointer, int32_t first, int32_t last) {
  Screen& screen = s.screen;
  s.group_state = kStateEsc;
  if (s.settings.msg_max > 0 && s.counters.articles_total > s.settings.msg_max) {
    log_line(s, "ARTICLELIMIT EXCEEDED!");
    screen.print_line(std::string("ARTICLELIMIT EXCEEDED!") + (screen.smart() ? "\a" : ""));
    return;
  }
  if (s.counters.elapsed_seconds > s.settings.t_max) {
    log_line(s, "TIMELIMIT EXCEEDED!");
    screen.print_line(std::string("TIMELIMIT EXCEEDED!") + (screen.smart() ? "\a" : ""));
    return;
  }
  s.group_state.clear();
  if (s.platform.keyboard.take() != common::kEsc) return;
  Screen::Unquiet shown(screen);

  if (screen.column() != 0) screen.new_line();
  screen.new_line();
  screen.print("Press Q(uit news),S(kip group),F(irst),L(ast) or ENTER...");
  int key = common::kNoKey;
  while (key == common::kNoKey) key = wait_for_key(s, 1 << 30, nullptr);
  screen.new_line();
  if (key >= 'a' && key <= 'z') key -= 'a' - 'A';
  switch (key) {
    case 'S':
      s.group_state = kStateSkip;
      break;
    case 'Q':
    case common::kEsc:
      s.group_state = kStateEsc;
      break;
    case 'F':
      pointer = first > INT32_MIN ? first - 1 : first;
      s.group_state = kStateNext;
      break;
    case 'L':
      pointer = last;
      s.group_state = kStateNext;
      break;
    case '\r':
    case '\n': {
      screen.print("Articlenumber (positiv) or Articlecount (negative)? ");
      std::string typed = s.platform.keyboard.read_line();
      screen.new_line();
      int32_t n = 0;
      try {
        n = common::numeric_value(typed);
      } catch (const common::NumberOutOfRange&) {
        n = 0;  // not a number that could be an article: nothing changes
      }
      if (n > 0) {
        pointer = n;
        s.group_state = kStateNext;
      } else if (n < 0) {
        // Worked out in 64 bits; a server's extreme numbers cannot wrap it.
        int64_t back = static_cast<int64_t>(last) + n;
        pointer = static_cast<int32_t>(back < INT32_MIN ? INT32_MIN : back);
        s.group_state = kStateNext;
      }
      break;
    }
    default:
      if (screen.smart()) screen.print("\a");
      break;
  }
}

namespace {

// Reads one whole line of a multi-line reply, joining the pieces of a line
// longer than the receive buffer. Returns false for the closing "." line;
// a line beginning with two dots loses the first.
bool read_text_line(Session& s, std::string& line) {
  std::string piece;
  read_reply(s, line);
  bool first_cut = line_cut(s);
  while (line_cut(s)) {
    read_reply(s, piece);
    if (line.size() < kMaxJoinedLine) line.append(piece, 0, kMaxJoinedLine - line.size());
  }
  if (!first_cut && line == ".") return false;
  if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
  return true;
}

// The number of the last of the duplicates that directly follow from in
// the overview, or from when the next line listed is not a duplicate.
int64_t past_duplicates(const std::vector<std::pair<int32_t, bool>>& listed, int64_t from) {
  int64_t pointer = from;
  for (const auto& [number, duplicate] : listed) {
    if (number <= from) continue;
    if (!duplicate) break;
    pointer = number;
  }
  return pointer;
}

// A number of outside text: nullopt when there is none that fits.
bool field_number(std::string_view text, int32_t* n) {
  std::string t = common::trim(text);
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-')) return false;
  try {
    *n = common::numeric_value(t);
  } catch (const common::NumberOutOfRange&) {
    return false;
  }
  return true;
}

// The reply text after the code, up to its Message-ID, at most 60
// characters.
std::string shown_reply(const std::string& rest) {
  std::string text = rest.substr(0, 60);
  size_t gt = text.find('>');
  if (gt != std::string::npos) text.resize(gt + 1);
  return common::visible(text);
}

}  // namespace

int64_t where_to_start(int64_t pointer, int rescan, int32_t first, int32_t last) {
  int64_t start = pointer;
  if (start < 0) start = last + start;
  if (rescan != 0) start = static_cast<int64_t>(last) - rescan;
  if (start < first) start = static_cast<int64_t>(first) - 1;
  if (start > last) start = last;
  return start + 1;
}

std::string xover_command(int64_t start, int32_t last) {
  return "XOVER" + common::format_number(start) + "-" + std::to_string(last);
}

OverviewLine judge_overview_line(const std::string& line, int32_t next, int32_t last,
                                 int32_t max_len, int32_t* number, int32_t* size) {
  if (!field_number(overview_field(line, 1), number) || *number < next || *number > last) {
    return OverviewLine::kIgnored;
  }
  *size = 0;
  bool sized = field_number(overview_field(line, 7), size);
  if (!sized) *size = 0;
  if (sized && max_len > 0 && *size > max_len) return OverviewLine::kTooLong;
  return OverviewLine::kCandidate;
}

namespace {

void header_only(Session& s, const std::string& name, const std::string& destination,
                 int32_t pointer, int column, std::string& line) {
  std::string header_file = destination.substr(0, destination.find('.') + 1) + "hdr";
  auto out = s.platform.files.open("spool/" + header_file, common::Files::Mode::kWrite);
  out->write("Newsgroup: " + name + "\r\n");
  std::string text;
  for (;;) {
    int key = s.platform.keyboard.take();
    if (key == common::kCtrlB || key == common::kCtrlC || key == common::kEsc) {
      // The rest of the overview is still on its way: read it before the
      // next command goes out.
      while (read_text_line(s, text)) {
      }
      out->close();
      s.screen.new_line();
      s.group_state = key == common::kEsc ? kStateEsc : "";
      return;
    }
    if (!read_text_line(s, text)) break;
    out->write(text + "\r\n");
    int32_t n;
    if (field_number(overview_field(text, 1), &n)) pointer = n;
    if (s.screen.redraw_due(s.platform.clock.monotonic_millis())) {
      s.screen.print_at_column(column, common::format_number(pointer));
    }
  }
  // On the disk before the new subscription file counts the overviews.
  out->sync();
  out->close();
  s.screen.print_at_column(column, common::format_number(pointer));
  s.screen.new_line();
  line = group_line(name, pointer);
  s.screen.print_line(line + "  Header written to: " + header_file + " ***");
}

}  // namespace

void fetch_group_xover(Session& s, std::string& line) {
  Settings& st = s.settings;
  Screen& screen = s.screen;
  create_id_buffer(s);
  std::string stripped = common::trim(line);
  if (stripped.empty()) {
    line.clear();
    return;
  }
  OpenedGroup group;
  if (!open_group(s, stripped, &group)) return;
  const std::string& name = group.name;
  std::string& destination = group.destination;  // write_article moves it on
  const int32_t first = group.first, last = group.last;
  int64_t start = group.pointer;  // 64 bits: nothing below can overflow it
  std::string reply;
  std::string rest;
  int32_t code = 0;

  // An empty group (a count of 0, or last below first: "211 0 0 0") has
  // nothing new, and an XOVER for it would only draw an error.
  const bool empty = group.count <= 0 || last < first;
  start = where_to_start(start, st.rescan, first, last);
  std::string text = "XOVER" + common::format_number(start) + "-";
  screen.new_line();
  screen.print(text + " ");
  int column = screen.column() + 1;
  screen.print("          -" + common::format_number(last));
  if (start > last || empty) {
    screen.new_line();
    return;
  }
  // From here on next <= last: it fits 32 bits.
  const int32_t next = static_cast<int32_t>(start);
  int32_t pointer = next;
  const std::string command = xover_command(start, last);
  send_command(s, command);
  read_reply(s, reply);
  rest = reply;
  code = response_code(rest);
  std::string refused;
  if (reselect_refused(s, &refused)) {
    // The overview came after a GROUP that no longer selected this group:
    // it is not this group's, and the group ends as on that GROUP's reply.
    screen.new_line();
    // The queue followed the reply as an XOVER's: a text only after 224.
    if (code == 224) discard_text(s);
    show_refused_reselect(s, refused);
    return;
  }
  if (code == 420 || code == 423) {
    // No article in the range (all expired, say): nothing new, and no
    // reason to give up XOVER.
    screen.new_line();
    return;
  }
  if (code != 224) {
    screen.new_line();
    screen.print_line("XOVER not supported");
    s.group_state = kStateNoXover;
    return;
  }

  if (st.get_hdr != 0) {
    header_only(s, name, destination, pointer, column, line);
    return;
  }

  // The overview pass selects the articles: ahead of the walk when the
  // walk sent this group's commands ahead (what it shows, logs and counts
  // is done now), or here as the overview comes.
  OverviewSelection selection;
  if (std::unique_ptr<AheadSelection> ahead = walk_ahead_selection(s, command)) {
    selection = std::move(ahead->selection);
    ahead->output.play(column);
  } else {
    PassOutput out(s, /*deferred=*/false, column);
    selection = select_overview(
        s, name, next, last, st.max_len, st.max_article,
        [&s](std::string& overview) { return read_text_line(s, overview); }, out);
  }
  std::vector<int32_t>& selected = selection.numbers;
  const std::vector<int32_t>& sizes = selection.sizes;
  const std::vector<uint64_t>& ids = selection.ids;
  const std::vector<std::pair<int32_t, bool>>& listed = selection.listed;
  pointer = selection.pointer;
  if (selected.empty()) {
    // Only duplicates (stored with another group this run) and articles
    // too long: the pointer passes the duplicates at the start, so that
    // the next run does not fetch them again.
    int64_t passed = past_duplicates(listed, static_cast<int64_t>(next) - 1);
    if (passed != static_cast<int64_t>(next) - 1) {
      line = group_line(name, static_cast<int32_t>(passed));  // a listed number
    }
    return;
  }

  RunCounters& counters = s.counters;
  counters.remaining_count = static_cast<int32_t>(selected.size());

  // The pipeline: ARTICLE commands ahead of their replies, as many as the
  // window takes (see article_window). Each reply dealt with owes the
  // server the next requests; owed requests are held back as
  // pipeline_batch says.
  const ArticleWindow window = article_window(st);
  const int32_t batch = pipeline_batch(std::min<int32_t>(
      window.commands, st.cmd_stack_set ? window.commands : std::max<int32_t>(st.cmd_stack, 1)));
  int32_t outstanding = 0;
  int64_t outstanding_bytes = 0;
  size_t requested = 0;  // entries requested so far
  auto room = [&] {
    if (requested >= selected.size() || outstanding >= counters.remaining_count) return false;
    if (outstanding >= window.commands) return false;
    return outstanding == 0 ||
           outstanding_bytes + expected_article_bytes(sizes[requested]) <= window.bytes;
  };
  auto request_next = [&] {
    send_command(s, "ARTICLE" + common::format_number(selected[requested]));
    outstanding_bytes += expected_article_bytes(sizes[requested]);
    ++requested;
    ++outstanding;
  };
  while (room()) request_next();
  walk_ahead_selection_done(s);
  bool stored = false;
  // The article whose reply ended the retrieval early: the group's line
  // stays before it, so that the next run asks again.
  int32_t stopped_at = 0;
  int32_t owed = 0;  // replies dealt with since requests last went out
  for (;;) {
    read_reply(s, reply);
    rest = reply;
    code = response_code(rest);
    const size_t index = requested - static_cast<size_t>(outstanding);
    const int32_t asked = selected[index];
    --outstanding;
    outstanding_bytes -= expected_article_bytes(sizes[index]);
    std::string refused_group;
    const bool refused_reselect = reselect_refused(s, &refused_group);
    if (refused_reselect || (code != 220 && code != 423 && code != 430)) {
      // A reply that is no answer for this article (a GROUP before it that
      // was refused, a server in trouble, a login asked for): the article
      // is not lost; the retrieval ends, and the next run asks again.
      if (has_text(code)) discard_text(s);
      const std::string& shown = refused_reselect ? refused_group : reply;
      std::string shown_rest = shown;
      const int32_t why = response_code(shown_rest);
      stopped_at = asked;
      s.current_group_line = group_line(name, asked - 1);
      if (why == 480) stop_for_login(s, shown);
      if (screen.column() != 0) screen.new_line();
      const std::string message = "ARTICLE" + common::format_number(asked) + " " + name +
                                  " not fetched: " + common::visible(shown.substr(0, 200)) +
                                  "; the group stops here, the next run asks again";
      log_line(s, message);
      screen.print_notice(message + (screen.smart() ? "\a" : ""));
      break;
    }
    if (code != 220) {
      screen.print_line("Unexpected: " + common::format_number(code) + " " +
                        common::visible(rest));
      --counters.remaining_count;
    } else {
      check_article_reply(s, rest, asked, ids[index]);
      pointer = asked;
      if (screen.column() < 14) screen.print(std::string(14 - screen.column(), ' '));
      screen.print(shown_reply(rest));
      // The index line goes in before the batch's first article: a batch
      // the index does not list would hide what a run that ends inside the
      // group stored (from the converter and from the next run's test for
      // articles already in the spool). One whose article never came whole
      // the next start-up drops.
      if (!stored && st.ka9q_root.empty()) append_area_index(s, destination, name);
      write_article(s, destination, "");
      stored = true;
      s.current_group_line = group_line(name, pointer);
      screen.new_line();
    }
    check_limits_and_keys(s, pointer, first, last);
    if (s.group_state.empty()) ++owed;
    if (owed > 0 && s.group_state.empty() && room() &&
        (!s.link.batching() || owed >= batch || outstanding == 0 ||
         !s.link.data_within(kPipelineHoldMs))) {
      owed = 0;
      while (room()) request_next();
    }
    if (!s.group_state.empty() || outstanding <= 0) break;
  }

  // Every reply still due is read before the next command goes out.
  for (int32_t i = 1; i <= outstanding; ++i) {
    screen.print("          Discarding Articles..." + common::format_number(i));
    read_reply(s, reply);
    rest = reply;
    if (has_text(response_code(rest))) discard_text(s);
    screen.new_line();
  }

  if (stopped_at != 0) {
    line = group_line(name, stopped_at - 1);
    screen.print_line("FIN: " + line + "  Written to: " + destination + " ***");
    return;
  }

  // When every article was dealt with, the pointer also passes the
  // duplicates that follow the last one stored: they are in this run's
  // batches already.
  if (s.group_state.empty() && outstanding == 0 && requested == selected.size() && stored) {
    pointer = static_cast<int32_t>(past_duplicates(listed, pointer));
  }

  line = group_line(name, pointer);
  screen.print_line("FIN: " + line + "  Written to: " + destination + " ***");
}

bool has_text(int32_t code) { return code >= 220 && code <= 222; }

uint64_t message_id_hash(std::string_view id) {
  const std::string trimmed = common::trim(id);
  if (trimmed.empty()) return 0;
  // FNV-1a; 0 is kept for "none".
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : trimmed) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h == 0 ? 1 : h;
}

void check_article_reply(Session& s, const std::string& rest, int32_t asked, uint64_t id_hash) {
  std::string numbers = rest;
  int32_t number = 0;
  try {
    number = common::take_number(numbers, '\t');
  } catch (const common::NumberOutOfRange&) {
    number = -1;
  }
  const std::string id = reply_message_id(rest);
  const bool wrong_number = number != asked && number != 0;
  const bool wrong_id = id_hash != 0 && !id.empty() && message_id_hash(id) != id_hash;
  if (!wrong_number && !wrong_id) return;
  // The link is out of step: nothing of the article is stored, the
  // group's line stays as it stands.
  discard_text(s);
  s.screen.new_line();
  error_exit(s, Reason::kLinkError,
             "the server answered ARTICLE" + common::format_number(asked) + " with " +
                 common::visible(rest.substr(0, 120)) + ": the replies are out of step");
}

bool already_stored(Session& s, std::string_view id) {
  if (s.stored_ids.empty() && s.remembered == nullptr) return false;
  const std::string trimmed = common::trim(id);
  if (trimmed.empty()) return false;
  if (!s.stored_ids.empty() && s.stored_ids.count(SeenIds::hash(trimmed)) != 0) return true;
  return remembered(s, trimmed);
}

std::string reply_message_id(std::string_view rest) {
  const size_t open = rest.find('<');
  if (open == std::string_view::npos) return "";
  const size_t close = rest.find('>', open);
  if (close == std::string_view::npos) return "";
  return std::string(rest.substr(open, close - open + 1));
}

std::string kept_report(int32_t kept) {
  return common::format_number(kept) + (kept == 1 ? " article is" : " articles are") +
         " in the spool already (stored by an earlier run): not fetched again";
}

void report_kept(Session& s, int32_t kept) { s.screen.print_line(kept_report(kept)); }

void discard_text(Session& s) {
  std::string piece;
  int64_t bytes = 0;
  bool at_line_start = true;
  for (;;) {
    read_reply(s, piece);
    const bool cut = line_cut(s);
    if (at_line_start && !cut && piece == ".") break;
    at_line_start = !cut;
    bytes += static_cast<int64_t>(piece.size());
    if (s.screen.redraw_due(s.platform.clock.monotonic_millis())) {
      s.screen.print_at_column(1, std::to_string(bytes));
    }
  }
  s.screen.print_at_column(1, std::to_string(bytes));
}

}  // namespace fetcher
