#include "fetcher/retrieval/fetch_news.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <optional>

#include "common/keyboard.h"
#include "common/line_reader.h"
#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/lookup_posting/lookup.h"
#include "fetcher/lookup_posting/posting.h"
#include "fetcher/lookup_posting/statistics.h"
#include "fetcher/retrieval/batch_writer.h"
#include "fetcher/retrieval/by_message_id.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/retrieval/remembered_ids.h"
#include "fetcher/retrieval/walk_ahead.h"
#include "fetcher/run/group_share.h"
#include "fetcher/run/run.h"
#include "fetcher/run/setting_table.h"

namespace fetcher {

namespace {

using common::Files;

// Reads the subscription file's lines. CR LF, LF and a lone CR all end a
// line: a file saved with CR line ends still reads as lines.
class SubscriptionReader {
 public:
  explicit SubscriptionReader(common::File& file) : reader_(file) {}
  bool next(std::string* line) {
    if (!peek(0, line)) return false;
    *line = std::move(queue_.front());
    queue_.pop_front();
    return true;
  }
  // The i-th line after the ones next() gave, without taking it.
  bool peek(size_t i, std::string* line) {
    while (queue_.size() <= i) {
      std::string raw;
      if (!reader_.next(&raw)) return false;
      for (std::string& piece : common::split_at_lone_cr(raw)) queue_.push_back(std::move(piece));
    }
    *line = queue_[i];
    return true;
  }

 private:
  common::LineReader reader_;
  std::deque<std::string> queue_;
};

}  // namespace

// The files of the walk: the subscription file being read and its new copy.
struct SubscriptionWalk {
  std::unique_ptr<common::File> old_file;
  std::unique_ptr<SubscriptionReader> reader;
  std::unique_ptr<common::File> new_file;
  std::string new_name;  // the new copy's: beside the file the link leads to
  int line_number = 0;   // of the line being worked on
};

namespace {

// One write for the line and its end: a write that fails leaves nothing of
// the line behind, so finish_run can write the line again without doubling
// it.
void write_line(common::File& out, const std::string& line) { out.write(line + "\r\n"); }

// A line of the subscription file (trimmed) that the walk takes for a
// group.
bool is_group_line(const std::string& line) {
  return line.empty() || (line[0] != '#' && line[0] != '$');
}

// True when the group on that line is fetched by another connection that
// shares the file's groups.
bool fetched_elsewhere(Session& s, int line_number, const std::string& line) {
  return s.share != nullptr && is_group_line(line) && s.share->elsewhere(&s, line_number);
}

// A connection that shares a file's groups and is not the file's first:
// it fetches its groups and nothing else (no posting, no new groups, no
// request file, no command directives), and writes nothing back.
bool helper(const Session& s) { return s.share != nullptr && !s.share->leader(&s); }

// The i-th line after the one numbered before_first - 1, leaving out the
// groups that other connections fetch: the walk's view ahead.
bool peek_own(Session& s, SubscriptionReader& reader, int before_first, size_t i,
              std::string* line) {
  if (s.share == nullptr) return reader.peek(i, line);
  size_t own = 0;
  for (size_t j = 0; reader.peek(j, line); ++j) {
    if (fetched_elsewhere(s, before_first + static_cast<int>(j), common::trim(*line))) continue;
    if (own++ == i) return true;
  }
  return false;
}

bool accepted_code(int32_t code) {
  switch (code) {
    case 100:
    case 215:
    case 220:
    case 221:
    case 222:
    case 230:
    case 231:
      return true;
    default:
      return false;
  }
}

void echo_setting(Session& s, const char* label, int32_t value) {
  s.screen.print_line(label + common::format_number(value) + " ");
}

// Runs a command directive: the command goes to the server, an accepted
// reply into the output file.
void run_command_directive(Session& s, const std::string& line) {
  std::string rest = line.substr(1);
  size_t gt = rest.find('>');
  std::string command = common::trim_right(rest.substr(0, gt));
  std::string output;
  if (gt != std::string::npos) output = common::trim(rest.substr(gt + 1));
  if (output.empty()) output = kResponseFile;

  s.screen.print_line("Executing Command: '" + common::visible(command) + "'");
  send_command(s, command);
  std::string reply;
  read_reply(s, reply);
  s.screen.print_line(common::visible(reply));
  int32_t code = response_code(reply);
  if (!accepted_code(code)) return;

  if (s.screen.column() < 14) s.screen.print(std::string(14 - s.screen.column(), ' '));
  s.screen.print("Written to: '" + output + "'");
  // The reply goes into a file of its own and takes the output's name only
  // once it is whole: a reply broken off (the link, ESC, a full disk)
  // leaves the file that was there. For the first run's group list this
  // means no new-groups date file at all, and the next run is again a
  // first run.
  Files& files = s.platform.files;
  // It may be a copy of a file that holds a secret: the output's own bits
  // from the first byte.
  const std::string temporary = common::temporary_beside(files, output, output + ".$$$");
  int64_t bytes = 0;
  bool broken_off = false;
  auto out = files.open_replacement(temporary, output, 0666);
  try {
    if (common::starts_with_nocase(command, "LIST") && !s.pending_newgroups_marker.empty()) {
      out->write(s.pending_newgroups_marker);
      s.pending_newgroups_marker.clear();
    }
    // Lines longer than the receive buffer come in pieces: they are written
    // whole, and only the start of a real line is tested for dots.
    bool at_line_start = true;
    bool tab_replaced = false;
    std::string piece;
    for (;;) {
      read_reply(s, piece);
      bool cut = line_cut(s);
      if (at_line_start) {
        if (!cut && piece == ".") break;
        if (piece.size() >= 2 && piece[0] == '.' && piece[1] == '.') piece.erase(0, 1);
        tab_replaced = false;
      }
      if (!tab_replaced) {
        size_t tab = piece.find('\t');
        if (tab != std::string::npos) {
          piece[tab] = ' ';
          tab_replaced = true;
        }
      }
      out->write(piece);
      bytes += static_cast<int64_t>(piece.size());
      at_line_start = !cut;
      if (cut) continue;
      out->write("\r\n");
      bytes += 2;
      if (s.screen.redraw_due(s.platform.clock.monotonic_millis())) {
        s.screen.print_at_column(1, std::to_string(bytes));
      }
      int key = s.platform.keyboard.take();
      if (key == common::kEsc || key == common::kCtrlB || key == common::kCtrlC) {
        broken_off = true;
        break;
      }
    }
    out->sync();
    out->close();
    if (!broken_off) files.replace(temporary, output);
  } catch (...) {
    out.reset();
    try {
      files.remove(temporary);
    } catch (...) {
    }
    throw;
  }
  s.screen.print_at_column(1, std::to_string(bytes));
  s.screen.new_line();
  if (broken_off) {
    try {
      files.remove(temporary);
    } catch (const common::IoError&) {
    }
    error_exit(s, Reason::kUserBreak, "the reply to '" + command + "' was broken off");
  }
}

void store_query_date(Session& s, const std::string& date) {
  auto file = s.platform.files.open(s.newgroups_date_file, Files::Mode::kUpdate);
  RawLineReader reader(*file);
  std::string first;
  reader.read_raw_line(&first);
  size_t colon = first.find(':');
  if (colon == std::string::npos) return;
  std::string updated = first.substr(0, colon + 1);
  std::string tail = date + std::string(first.size(), ' ');
  updated += tail.substr(0, first.size() - colon - 1);
  file->seek(0);
  file->write(updated);
  file->sync();
  file->close();
}

void query_newgroups(Session& s, const std::string& query_date) {
  // The date is the server's to read in UTC: without "GMT" it takes its
  // own zone, and a run east of it would never hear of the newest groups.
  send_command(s, "newgroups " + s.last_newgroups_date + " GMT");
  if (s.ahead != nullptr) {
    s.ahead->begin_line(0, "");
    s.ahead->top_up();
  }
  std::string reply;
  read_reply(s, reply);
  s.screen.print_line(common::visible(reply));
  if (response_code(reply) != 231) return;

  Files& files = s.platform.files;
  std::string list_name = newgroups_list_file(s.newgroups_date_file);
  auto date_file = files.open(s.newgroups_date_file, Files::Mode::kAppend);
  std::unique_ptr<common::File> list_file;
  int32_t count = 0;
  std::string line;
  std::string first_group;  // the status message's example
  for (;;) {
    std::string piece;
    line.clear();
    do {
      read_reply(s, piece);
      line += piece;
    } while (line_cut(s));
    if (line == ".") break;
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
    if (list_file == nullptr) list_file = files.open(list_name, Files::Mode::kWrite);
    write_line(*date_file, line);
    write_line(*list_file, line);
    s.screen.print_line(common::visible(line));
    if (count == 0) first_group = group_name(line);
    ++count;
  }
  date_file->close();
  if (count == 0) return;
  list_file->close();

  start_status_message(s);
  append_status_line(s, "NEWGROUPS:" + common::format_number(count) + " new groups added to " +
                            s.newgroups_date_file);
  append_status_line(s, "To subscribe, add a line with the group's name to " + s.config_file +
                            " (for instance: " + first_group + "); the new groups, also in " +
                            list_name + ":");
  auto list = files.open(list_name, Files::Mode::kRead);
  common::LineReader reader(*list);
  while (reader.next(&line)) append_status_line(s, line);
  list->close();
  s.screen.print_line("NEWGROUPS:" + common::format_number(count) + " new groups");
  store_query_date(s, query_date);
}

// The log line of a group, with what the run stored of it since before.
void log_group(Session& s, const std::string& line, const RunCounters& before) {
  const RunCounters& after = s.counters;
  log_line(s, line + common::format_number(after.articles_total - before.articles_total) +
                  common::format_number(after.dupes_total - before.dupes_total) +
                  common::format_number(after.bytes_total - before.bytes_total));
  if (after.killed_total != before.killed_total) {
    std::string killed = "KILLED:" +
                         common::format_number(after.killed_total - before.killed_total) +
                         " Articles in " + group_name(line);
    log_line(s, killed);
    s.screen.print_line(killed);
  }
}

// A group line: fetched through XOVER, or in lookup mode when XOVER is off
// or the server refused it; then logged with its share of the counters
// and written to the new copy.
void walk_group(Session& s, std::string line) {
  // The fetch, the screen and the log see the name and the pointer; what
  // the user wrote after the pointer goes back after the new one.
  const std::string text = group_text(line);
  line.resize(line.size() - text.size());
  s.current_group_line = line;
  s.current_group_text = text;
  s.screen.print(common::visible(line));
  s.screen.next_zone();
  RunCounters before = s.counters;
  s.group_start = before;
  s.group_running = true;
  if (s.group_state != kStateEsc) s.group_state.clear();
  if (s.settings.xover != 0) {
    fetch_group_xover(s, line);
    if (s.group_state == kStateNoXover) {
      // The rest of the run goes without XOVER.
      s.settings.xover = 0;
      s.group_state.clear();
      fetch_group_lookup(s, line);
    }
  } else {
    fetch_group_lookup(s, line);
  }
  close_batch(s);
  if (s.screen.column() != 0) s.screen.new_line();
  s.group_running = false;
  log_group(s, line, before);
  write_line(*s.walk->new_file, line + text);
  if (helper(s)) s.share->record(s.walk->line_number, line + text);
  s.current_group_line.clear();
  s.current_group_text.clear();
  if (!s.settings.ka9q_root.empty() && !s.spool_group_directory.empty()) {
    write_group_pointer(s);
  }
}

}  // namespace

std::string newgroups_date(const common::LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d %02d%02d%02d", t.year % 100, t.month, t.day,
                t.hour, t.minute, t.second);
  return buf;
}

std::string newgroups_list_file(const std::string& date_file) {
  size_t last_separator = date_file.find_last_of("/\\");
  size_t dot = date_file.find('.', last_separator == std::string::npos ? 0 : last_separator + 1);
  return (dot == std::string::npos ? date_file + "." : date_file.substr(0, dot + 1)) + "grn";
}

void apply_directive(Session& s, const std::string& line, common::File& out) {
  size_t colon = line.find(':');
  const SettingRow* row =
      colon == std::string::npos ? nullptr : subscription_setting(line.substr(0, colon + 1));
  if (row != nullptr) {
    if (read_as_directive(*row) && !((row->rules & kOnlyWithXover) && s.settings.xover == 0)) {
      std::string fault;
      std::optional<int32_t> n = directive_setting(*row, line.substr(colon + 1), &fault);
      if (!n) {
        error_exit(s, Reason::kParameterError,
                   "'" + line + "' in " + s.config_file + ": " + fault);
      }
      set_number(*row, *n, &s.settings);
      if (row->echo != nullptr) echo_setting(s, row->echo, *n);
      if (row->rules & kWrittenBackAsZero) {
        write_line(out, line.substr(0, colon + 1) + " 0");
        return;
      }
    }
    // A setting read at start-up only, or by nothing at all, is kept as
    // written.
    write_line(out, line);
    return;
  }
  const std::string fault = mistyped_setting(line);
  if (!fault.empty() && helper(s)) {
    // The file's first connection says so.
    write_line(out, line);
    return;
  }
  if (helper(s)) return;  // the file's first connection runs it
  if (!fault.empty()) {
    // Not a command for the server: a setting typed wrong. The line goes
    // back into the file as it is, and the message never quotes it (it
    // may hold a password).
    const std::string where =
        s.config_file + (s.walk != nullptr && s.walk->line_number > 0
                             ? " line " + std::to_string(s.walk->line_number)
                             : "");
    const std::string message = where + ": " + fault + "; kept, and not sent to the server";
    s.screen.print_notice(common::visible(message));
    log_line(s, common::visible(message));
    write_line(out, line);
    return;
  }
  run_command_directive(s, line);  // a command directive is not written back
}

bool sends_ahead(const Session& s) {
  return s.settings.group_stack > 0 && s.settings.xover != 0 && s.settings.ka9q_root.empty();
}

void fetch_news(Session& s) {
  if (!helper(s)) fetch_by_message_id(s);
  // In UTC, as NEWGROUPS is sent.
  std::string query_date = newgroups_date(s.platform.clock.utc_time());
  if (!helper(s)) s.screen.print_line("Getting Newgroups since " + s.last_newgroups_date);
  if (!helper(s) && !s.last_newgroups_date.empty()) {
    // The first groups' commands follow NEWGROUPS in the stream; a reader
    // of its own looks at the subscription file's first lines for them.
    std::shared_ptr<common::File> first_lines;
    std::shared_ptr<SubscriptionReader> first_reader;
    if (sends_ahead(s)) {
      first_lines = s.platform.files.open(s.config_file, Files::Mode::kRead);
      first_reader = std::make_shared<SubscriptionReader>(*first_lines);
      Session* session = &s;
      s.ahead = std::make_shared<WalkAhead>(s, [session, first_reader](size_t i, std::string* l) {
        return peek_own(*session, *first_reader, 1, i, l);
      });
    }
    query_newgroups(s, query_date);
    if (first_lines != nullptr) {
      // The walk's own reader takes over.
      s.ahead->set_peek(nullptr);
      first_lines->close();
    }
  }
  log_line(s, "[Newsgroup, Articlepointer, Articles, Dupes, Bytes]");

  Files& files = s.platform.files;
  s.subscription_open = true;
  s.statistics_due = true;
  s.walk = std::make_shared<SubscriptionWalk>();
  s.walk->old_file = files.open(s.config_file, Files::Mode::kRead);
  s.walk->reader = std::make_unique<SubscriptionReader>(*s.walk->old_file);
  // The new copy holds the password as the old one does: it has the old
  // one's bits, owner and group from its first byte.
  s.walk->new_name = common::temporary_beside(files, s.config_file, s.new_subscription_file);
  s.walk->new_file = files.open_replacement(s.walk->new_name, s.config_file, 0600);

  if (s.last_newgroups_date.empty() && !helper(s)) {
    s.pending_newgroups_marker = "!new_groups:" + query_date + "\r\n";
    apply_directive(s, "$LIST > " + s.newgroups_date_file, *s.walk->new_file);
    s.pending_newgroups_marker.clear();
  }

  std::string raw;
  int64_t serial = 0;
  while (s.group_state != kStateEsc && !(helper(s) && s.share->stopped()) &&
         s.walk->reader->next(&raw)) {
    ++s.walk->line_number;
    std::string line = common::trim(raw);
    if (fetched_elsewhere(s, s.walk->line_number, line)) {
      // Another connection's group: its line, once that one is done.
      if (!helper(s)) {
        write_line(*s.walk->new_file, s.share->line_for(s.walk->line_number, line));
      }
      continue;
    }
    ++serial;
    s.current_group_line = line;
    SubscriptionReader* reader = s.walk->reader.get();
    Session* session = &s;
    auto peek = [session, reader](size_t i, std::string* l) {
      return peek_own(*session, *reader, session->walk->line_number + 1, i, l);
    };
    if (s.ahead == nullptr && sends_ahead(s)) s.ahead = std::make_shared<WalkAhead>(s, peek);
    if (s.ahead != nullptr && !s.ahead->has_peek()) s.ahead->set_peek(peek);
    if (s.ahead != nullptr) s.ahead->begin_line(serial, line);
    if (!line.empty() && line[0] == '#') {
      write_line(*s.walk->new_file, line);
    } else if (!line.empty() && line[0] == '$') {
      apply_directive(s, line, *s.walk->new_file);
    } else {
      if (s.ahead != nullptr) s.ahead->top_up();
      walk_group(s, line);
      walk_ahead_selection_done(s);
    }
    s.current_group_line.clear();
    s.current_group_text.clear();
  }
  // Every reply to a command already sent is read before the run ends.
  if (s.ahead != nullptr) {
    std::shared_ptr<WalkAhead> ahead = std::move(s.ahead);
    ahead->finish();
  }
  finish_run(s);
}

std::vector<int> group_line_numbers(Files& files, const std::string& config_file) {
  std::vector<int> numbers;
  auto file = files.open(config_file, Files::Mode::kRead);
  SubscriptionReader reader(*file);
  std::string raw;
  for (int n = 1; reader.next(&raw); ++n) {
    if (is_group_line(common::trim(raw))) numbers.push_back(n);
  }
  file->close();
  return numbers;
}

std::vector<std::string> subscribed_group_names(Files& files, const std::string& config_file) {
  std::vector<std::string> names;
  auto file = files.open(config_file, Files::Mode::kRead);
  SubscriptionReader reader(*file);
  std::string raw;
  while (reader.next(&raw)) {
    const std::string line = common::trim(raw);
    if (!line.empty() && is_group_line(line)) names.push_back(common::to_lower(group_name(line)));
  }
  file->close();
  return names;
}

void finish_run(Session& s) {
  if (!s.subscription_open) return;
  s.subscription_open = false;  // runs once, also when it fails
  std::shared_ptr<SubscriptionWalk> walk = std::move(s.walk);
  Files& files = s.platform.files;
  const std::string new_name = walk != nullptr ? walk->new_name : "";
  if (s.share != nullptr && s.share->leader(&s)) s.share->stop();
  if (helper(s)) {
    // Its groups' lines went to the file's first connection.
    if (walk != nullptr && walk->new_file != nullptr) walk->new_file->close();
    walk.reset();
    if (files.file_size(new_name) >= 0) files.remove(new_name);
    write_due_statistics(s);
    return;
  }
  if (walk != nullptr && walk->new_file != nullptr && walk->reader != nullptr) {
    try {
      if (!s.current_group_line.empty()) {
        write_line(*walk->new_file, s.current_group_line + s.current_group_text);
      }
      s.current_group_line.clear();
      s.current_group_text.clear();
      std::string line;
      while (walk->reader->next(&line)) {
        ++walk->line_number;
        // What another connection fetched of the rest is written too.
        const std::string trimmed = common::trim(line);
        if (fetched_elsewhere(s, walk->line_number, trimmed)) {
          line = s.share->line_for(walk->line_number, trimmed);
        }
        write_line(*walk->new_file, line);
      }
      walk->new_file->sync();
      walk->new_file->close();
      walk->old_file->close();
      walk.reset();
      if (files.file_size(s.config_file) > 0 && files.file_size(new_name) > 0) {
        // Everything the new pointers count is on the disk first: the
        // batches, header files and article files were synced as each
        // was finished; their names are made durable here.
        sync_written(s);
        files.replace(new_name, s.config_file);
        files.sync_directory(common::directory_of(new_name));
        // The pointers count what the record holds now.
        if (files.file_size(kStoredRecord) >= 0) files.remove(kStoredRecord);
      }
    } catch (...) {
      // A full disk, say: the old subscription file stays as it was, and
      // the new copy, which may be cut short, goes. What was stored is
      // not fetched again (repair_spool_batches).
      walk.reset();
      try {
        if (files.file_size(new_name) >= 0) files.remove(new_name);
      } catch (const common::IoError&) {
      }
      throw;
    }
  }
  write_due_statistics(s);
}

void log_stopped_group(Session& s) {
  if (!s.group_running) return;
  s.group_running = false;
  if (!s.current_group_line.empty()) log_group(s, s.current_group_line, s.group_start);
}

void write_due_statistics(Session& s) {
  if (!s.statistics_due) return;
  s.statistics_due = false;
  write_statistics(s);
}

void sync_written(Session& s) {
  Files& files = s.platform.files;
  sync_stored_record(files);
  if (files.is_directory("spool")) files.sync_directory("spool");
  for (const std::string& dir : s.unsynced_directories) {
    if (files.is_directory(dir)) files.sync_directory(dir);
  }
  s.unsynced_directories.clear();
  save_remembered_ids_at_walk_end(s);
}

}  // namespace fetcher
