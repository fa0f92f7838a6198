#include "fetcher/lookup_posting/posting.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/newsgroups.h"
#include "common/outgoing.h"
#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/link/link.h"
#include "fetcher/run/run.h"

namespace fetcher {

RawLineReader::RawLineReader(common::File& file) : file_(file), base_(file.position()) {}

void RawLineReader::fill() {
  if (pos_ > 0) {
    std::memmove(buffer_, buffer_ + pos_, end_ - pos_);
    end_ -= pos_;
    base_ += static_cast<int64_t>(pos_);
    pos_ = 0;
  }
  while (!eof_ && end_ < kWindow) {
    size_t got = file_.read(buffer_ + end_, kBufferSize - end_);
    if (got == 0) {
      eof_ = true;
    } else {
      end_ += got;
    }
  }
}

int RawLineReader::read_raw_line(std::string* text) {
  if (end_ - pos_ < kWindow && !eof_) fill();
  size_t n = end_ - pos_;
  if (n > kWindow) n = kWindow;
  const char* piece = buffer_ + pos_;
  const void* lf = n == 0 ? nullptr : std::memchr(piece, '\n', n);
  if (lf == nullptr) {
    text->assign(piece, n);
    pos_ += n;
    return -static_cast<int>(n);
  }
  size_t k = static_cast<size_t>(static_cast<const char*>(lf) - piece) + 1;
  size_t length = k - 1;
  if (length > 0 && piece[length - 1] == '\r') --length;
  text->assign(piece, length);
  pos_ += k;
  return static_cast<int>(k);
}

int64_t RawLineReader::position() const { return base_ + static_cast<int64_t>(pos_); }

namespace {

constexpr int kProgressColumn = 15;
// Longer Message-ID values are not looked up (a server takes no header
// line above 998 bytes anyway), so that the look-up needs no more memory.
constexpr size_t kMaxMessageIdLength = 998;

// The pieces of an outgoing file as they go on the wire. A CR that is the
// last byte of a full window belongs to the line end when the next piece
// is nothing but the LF: it is held back until that is known, so that a
// CR LF file gives the same wire text as an LF file.
class WirePieces {
 public:
  explicit WirePieces(common::File& file) : reader_(file) {}
  // The next piece with its count, as read_raw_line gives them; at the
  // end of the file text may still hold a CR that turned out to be data.
  int next(std::string* text) {
    int count = reader_.read_raw_line(text);
    if (held_cr_) {
      held_cr_ = false;
      // The held CR is part of the line end only when the next piece is a
      // bare LF (count 1); before a CR LF of its own (count 2) it is data.
      if (count != 1 || !text->empty()) text->insert(0, 1, '\r');
    }
    if (count < 0 && !text->empty() && text->back() == '\r') {
      text->pop_back();
      held_cr_ = true;
    }
    return count;
  }

 private:
  RawLineReader reader_;
  bool held_cr_ = false;
};

// A printed number in the screen form: the sign place, the digits, a blank.
std::string screen_number(int64_t n) { return common::format_number(n) + " "; }

void show_progress(Session& s, int64_t consumed, int64_t size, bool body) {
  if (!s.screen.smart()) return;
  std::string text = "Sending: " + screen_number(consumed) + "/" + screen_number(size);
  if (body) text += " ... ";
  s.screen.print_at_column(kProgressColumn, text);
  if (body) s.screen.next_zone();
}

// The X-Mailer text as a header value: x_mailer without a leading "-".
std::string own_mailer(const Settings& settings) {
  const std::string& m = settings.x_mailer;
  return !m.empty() && m[0] == '-' ? m.substr(1) : m;
}

std::string rewritten_x_mailer(const Settings& settings, const std::string& value) {
  std::string line = "X-Mailer: " + common::trim(value);
  const std::string& m = settings.x_mailer;
  if (m.empty()) return line;
  if (m[0] == '-') return "X-Mailer: " + m.substr(1);
  if (!settings.ka9q_root.empty()) return line + "/NNTP-Gateway";
  return line + " via " + m;
}

// Sends the file from its current position (the start); see post_article.
// A refusal's reply goes to *refusal.
int post_file(Session& s, const std::string& path, common::File& file, std::string* refusal) {
  send_command(s, "POST");
  std::string reply;
  read_reply(s, reply);
  log_line(s, "POST: " + path + "\n" + reply);
  if (reply.empty() || reply[0] != '3') {
    *refusal = common::visible(reply);
    return -1;
  }

  const Settings& settings = s.settings;
  const int64_t size = file.size();
  WirePieces pieces(file);
  std::string text;
  int64_t consumed = 0;
  int count = 0;
  bool from_seen = false;
  std::string x_mailer_line;
  bool dropping = false;  // the rest of a dropped line is dropped too
  // The Newsgroups field while it is read, its folded lines joined by
  // CR LF; it goes out once the next field begins, without the local
  // group.
  std::string newsgroups;
  bool in_newsgroups = false;
  auto send_newsgroups = [&] {
    in_newsgroups = false;
    if (newsgroups.ends_with("\r\n")) newsgroups.resize(newsgroups.size() - 2);
    const size_t colon = newsgroups.find(':') + 1;
    std::string value = newsgroups.substr(colon);
    common::remove_local_only_group(&value);
    const std::string field = newsgroups.substr(0, colon) + value;
    for (size_t from = 0;;) {
      const size_t end = field.find("\r\n", from);
      send_text_line(s, field.substr(from, end - from), 1);
      if (end == std::string::npos) break;
      from = end + 2;
    }
    newsgroups.clear();
  };

  // The header block, up to the empty line or the end of the file.
  for (;;) {
    bool continues = count < 0;
    count = pieces.next(&text);
    consumed += std::abs(count);
    show_progress(s, consumed, size, false);
    if (count == 0) {
      if (in_newsgroups) {
        newsgroups += text;
        send_newsgroups();
        break;
      }
      // A last header line without a line end is closed here, so that the
      // lines added below do not run on in it.
      if (continues && !dropping) send_text_line(s, text, 1);
      break;
    }
    if (in_newsgroups && (continues || text.starts_with(' ') || text.starts_with('\t'))) {
      newsgroups += text;
      if (count > 0) newsgroups += "\r\n";
      continue;
    }
    if (in_newsgroups) send_newsgroups();
    if (continues) {
      if (!dropping) send_text_line(s, text, count);
      continue;
    }
    if (text.empty()) break;
    dropping = false;
    size_t colon = text.find(':');
    std::string name =
        colon == std::string::npos ? "" : common::to_upper(text.substr(0, colon + 1));
    std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (name == "NEWSGROUPS:") {
      in_newsgroups = true;
      newsgroups = text;
      if (count > 0) newsgroups += "\r\n";
      continue;
    }
    if (name == "PATH:") {
      if (common::trim_left(value).empty()) text = common::trim_right(text) + " not-for-mail";
    } else if (name == "FROM:") {
      from_seen = true;
    } else if (name == "MESSAGE-ID:" || name == "DATE:") {
      dropping = (name == "DATE:" ? settings.msg_date : settings.msg_id) == 0;
      if (dropping) continue;
    } else if (name == "X-MAILER:") {
      x_mailer_line = rewritten_x_mailer(settings, value);
      text = x_mailer_line;
    }
    // A header line (or a line of a file without a body) that begins with
    // a dot is stuffed like a body line: a lone "." would end the article
    // on the wire and turn the rest of the file into commands.
    if (text[0] == '.') text.insert(0, 1, '.');
    send_text_line(s, text, count);
  }

  if (!from_seen) send_command(s, "From: " + settings.mail_address);
  if (x_mailer_line.empty() && !settings.x_mailer.empty()) {
    send_command(s, "X-Mailer: " + own_mailer(settings));
  }
  send_command(s, "");

  // The body, dot-stuffed at the start of each line.
  if (count != 0) {
    bool line_start = true;
    for (;;) {
      int n = pieces.next(&text);
      if (n == 0) {
        if (!text.empty()) send_text_line(s, text, 0);  // a held CR
        break;
      }
      count = n;
      consumed += std::abs(count);
      show_progress(s, consumed, size, true);
      if (line_start && !text.empty() && text[0] == '.') text.insert(0, 1, '.');
      send_text_line(s, text, count);
      line_start = count > 0;
    }
  }
  if (count < 1) send_command(s, "");
  send_command(s, ".");
  read_reply(s, reply);
  // The reply starts in a print zone of its own.
  if (s.screen.smart() && s.screen.column() % 14 != 0) s.screen.next_zone();
  s.screen.print_line(common::visible(reply));
  log_line(s, reply);
  if (!reply.empty() && reply[0] == '2') return 0;
  *refusal = common::visible(reply);
  return -1;
}

// The value of the first Message-ID header of the file's header block,
// blanks and TABs removed at both ends; "" when there is none or it
// cannot be a Message-ID.
std::string header_message_id(common::File& file) {
  RawLineReader reader(file);
  std::string text;
  std::string id;
  bool line_start = true;
  bool in_id = false;
  for (;;) {
    int count = reader.read_raw_line(&text);
    if (count == 0) break;
    if (line_start) {
      if (in_id || text.empty()) break;
      size_t colon = text.find(':');
      if (colon != std::string::npos &&
          common::to_upper(text.substr(0, colon + 1)) == "MESSAGE-ID:") {
        in_id = true;
        id = text.substr(colon + 1);
      }
    } else if (in_id) {
      id += text;
    }
    if (id.size() > kMaxMessageIdLength + 512) return "";
    line_start = count > 0;
  }
  size_t first = id.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  id = id.substr(first, id.find_last_not_of(" \t\r") - first + 1);
  if (id.size() > kMaxMessageIdLength) return "";
  for (unsigned char c : id) {
    if (c < 32 || c == 127) return "";
  }
  return id;
}

}  // namespace

bool newsgroups_value(common::File& file, std::string* value) {
  RawLineReader reader(file);
  std::string text;
  bool line_start = true;
  bool in_field = false;
  for (;;) {
    int count = reader.read_raw_line(&text);
    if (count == 0) break;
    if (line_start) {
      if (text.empty() || (in_field && !text.starts_with(' ') && !text.starts_with('\t'))) break;
      if (in_field) {
        *value += "\r\n" + text;
      } else {
        size_t colon = text.find(':');
        if (colon != std::string::npos &&
            common::to_upper(text.substr(0, colon + 1)) == "NEWSGROUPS:") {
          in_field = true;
          *value = text.substr(colon + 1);
        }
      }
    } else if (in_field) {
      *value += text;
    }
    line_start = count > 0;
  }
  return in_field;
}

namespace {

// True when the file's header block has a Newsgroups field that names
// no group once the local group is taken out: such an article is not for
// the network.
bool only_local_group(common::File& file) {
  std::string value;
  return newsgroups_value(file, &value) && common::remove_local_only_group(&value) &&
         common::names_no_group(value);
}

// After a run that lost the server's reply to an accepted article, the
// file is still queued; posting it again would only earn a "duplicate"
// refusal for ever. True when the server has the article already.
// answered: the reply of a STAT sent ahead (see post_queue), or null.
bool already_on_server(Session& s, const std::string& id, const std::string* answered) {
  std::string command = "STAT " + id;
  std::string reply;
  if (answered != nullptr) {
    reply = *answered;
  } else {
    send_command(s, command);
    read_reply(s, reply);
  }
  log_line(s, command + "\n" + reply);
  std::string rest = reply;
  if (response_code(rest) != 223) return false;
  s.screen.print_line("Already on the server: " + common::visible(id));
  return true;
}

// What post_queue found out about a queued file before the first POST.
struct QueuedCheck {
  std::string error;  // the file could not be read: why
  bool stat_sent = false;
  std::string reply;  // the reply to the STAT sent ahead
};

void report_unreadable(Session& s, const std::string& error) {
  // Nothing was sent yet: the file stays queued and the run goes on.
  std::string line = "Cannot read " + error;
  s.screen.print_notice(common::visible(line));
  log_line(s, line);
}

// What became of one queued file.
enum class Outcome {
  kAccepted,    // the server has it now
  kRefused,     // the server refused it, or it is for the local group only
  kUnreadable,  // it could not be read: nothing was sent
};

// Posts one queued file. check: what was found out ahead (its STAT's
// reply, or that it cannot be read), or null.
Outcome post_queued_file(Session& s, const std::string& path, const QueuedCheck* check,
                         std::string* refusal) {
  if (check != nullptr && !check->error.empty()) {
    report_unreadable(s, check->error);
    return Outcome::kUnreadable;
  }
  std::unique_ptr<common::File> file;
  std::string id;
  bool local_only = false;
  try {
    file = s.platform.files.open(path, common::Files::Mode::kRead);
    local_only = only_local_group(*file);
    file->seek(0);
    if (s.settings.msg_id != 0 && !local_only) {
      id = header_message_id(*file);
      file->seek(0);
    }
  } catch (const common::IoError& e) {
    report_unreadable(s, e.what());
    return Outcome::kUnreadable;
  }
  if (local_only) {
    *refusal = "its Newsgroups names no group but " + std::string(common::kLocalOnlyGroup);
    const std::string line =
        common::visible(path) + ": " + *refusal + ": not posted, it stays queued";
    s.screen.print_line(line);
    log_line(s, line);
    file->close();
    return Outcome::kRefused;
  }
  const std::string* answered = check != nullptr && check->stat_sent ? &check->reply : nullptr;
  if (!id.empty() && already_on_server(s, id, answered)) return Outcome::kAccepted;
  int result = post_file(s, path, *file, refusal);
  file->close();
  return result == 0 ? Outcome::kAccepted : Outcome::kRefused;
}

}  // namespace

int post_article(Session& s, const std::string& path) {
  auto file = s.platform.files.open(path, common::Files::Mode::kRead);
  std::string refusal;
  int result = post_file(s, path, *file, &refusal);
  file->close();
  return result;
}

namespace {

// The name a posted file is kept under with keep_buf: n0001.out becomes
// n0001.snt, which is never queued again; a name already taken by an
// earlier copy gives the next free n????.snt, so no kept copy is lost.
std::string kept_name(Session& s, const std::string& name) {
  const std::string kept = name.substr(0, name.rfind('.')) + ".snt";
  if (s.platform.files.file_size("spool/" + kept) < 0) return kept;
  return common::next_free_name(s.search, "n????.snt");
}

// "1 article stays queued", "3 articles stay queued".
std::string staying(int32_t n) {
  return n == 1 ? "1 article stays queued" : std::to_string(n) + " articles stay queued";
}

// A line about the queue as a whole: on the screen and in the log.
void tell_queue(Session& s, const std::string& line) {
  if (s.screen.column() != 0) s.screen.new_line();
  s.screen.print_notice(line);
  log_line(s, line);
}

// A newsreader that posts through out.going/ keeps what was refused in
// out.going/rejects/: a refused article goes there (under its queue name,
// or the next free "name.N"), the new name made durable before the old
// one goes, so that a power loss leaves it under both names, never under
// neither. Returns the new name.
std::string move_to_rejects(Session& s, const std::string& queued) {
  common::Files& files = s.platform.files;
  const std::string target = common::reject_name(files, queued);
  files.replace("spool/" + queued, target);
  files.sync_directory("out.going/rejects");
  files.sync_directory("spool");
  return target;
}

}  // namespace

void post_queue(Session& s) {
  Screen& screen = s.screen;
  // The whole queue first, in name order (the order it was written in),
  // whatever order the directory keeps it in.
  std::vector<std::pair<std::string, int64_t>> queue;
  std::string name;
  for (int64_t size = s.search.find_file("spool/n????.out", &name); size >= 0;
       size = s.search.find_file("", &name)) {
    // Another connection of the run posts it to its own server.
    if (s.posts_elsewhere.count(name) != 0) continue;
    queue.emplace_back(name, size);
  }
  if (s.greeting_code != 200 || s.settings.no_posting != 0) {
    // Nothing goes out; one line says how much waits and why. An empty
    // file is nothing to post.
    int32_t waiting = 0;
    for (const auto& [queued, size] : queue) waiting += size > 0;
    if (waiting == 0) return;
    if (s.settings.no_posting != 0) {
      tell_queue(s, staying(waiting) + ": $no_posting: is set");
    } else {
      s.posts_not_allowed += waiting;
      tell_queue(s, staying(waiting) + ": the server allows no posting");
    }
    return;
  }
  std::sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) {
    return common::to_lower(a.first) < common::to_lower(b.first);
  });
  // Unless commands go one at a time ($group_stack: 0), the STAT checks of
  // the queue go out ahead, in the order the files are posted, and each
  // reply is read in its file's turn. The STATs not yet answered stay
  // below kUnansweredCommandBytes: the oldest reply is read before a STAT
  // would pass that. A Message-ID that an earlier file of the queue
  // carries too is checked in its turn, after that file was posted.
  // Every reply is read before the first POST goes out.
  std::map<std::string, QueuedCheck> checks;  // by file name
  if (s.settings.group_stack > 0 && s.settings.msg_id != 0) {
    std::set<std::string> ids;
    std::deque<std::pair<QueuedCheck*, size_t>> unanswered;  // with the STAT's bytes
    size_t unanswered_bytes = 0;
    for (const auto& [queued, size] : queue) {
      if (size == 0) continue;
      QueuedCheck& check = checks[queued];
      std::string id;
      try {
        auto file = s.platform.files.open("spool/" + queued, common::Files::Mode::kRead);
        id = header_message_id(*file);
        file->close();
      } catch (const common::IoError& e) {
        check.error = e.what();
        continue;
      }
      if (id.empty() || !ids.insert(id).second) continue;
      const std::string command = "STAT " + id;
      const size_t bytes = command.size() + 2;
      while (!unanswered.empty() && unanswered_bytes + bytes > kUnansweredCommandBytes) {
        read_reply(s, unanswered.front().first->reply);
        unanswered_bytes -= unanswered.front().second;
        unanswered.pop_front();
      }
      send_command(s, command);
      check.stat_sent = true;
      unanswered.emplace_back(&check, bytes);
      unanswered_bytes += bytes;
    }
    for (const auto& [check, bytes] : unanswered) read_reply(s, check->reply);
  }
  int32_t refused = 0;
  int32_t rejected = 0;  // of them, moved to the newsreader's rejects
  std::string last_refusal;
  const bool newsreader_rejects = s.platform.files.is_directory("out.going");
  for (const auto& [queued, size] : queue) {
    const std::string path = "spool/" + queued;
    if (size == 0) {
      // Nothing to post: it stays, for the user to fill or remove.
      screen.print_notice(common::visible(path) + " is empty: not posted, it stays queued");
      continue;
    }
    screen.print(common::visible(queued));
    screen.next_zone();
    auto found = checks.find(queued);
    const Outcome outcome = post_queued_file(
        s, path, found == checks.end() ? nullptr : &found->second, &last_refusal);
    // A refused POST shows nothing more; the row still ends here.
    if (screen.column() != 0) screen.new_line();
    if (outcome == Outcome::kRefused) {
      ++refused;
      if (newsreader_rejects) {
        const std::string target = move_to_rejects(s, queued);
        ++rejected;
        const std::string line = common::visible(path) + " was refused: moved to " + target;
        screen.print_line(line);
        log_line(s, line);
      }
    }
    if (outcome != Outcome::kAccepted) continue;
    ++s.counters.posted_total;
    if (s.settings.keep_buf == 0) {
      screen.print("Deleting:");
      screen.next_zone();
      screen.print_line(common::visible(queued));
      s.platform.files.remove(path);
    } else {
      const std::string kept = kept_name(s, queued);
      screen.print("Kept as:");
      screen.next_zone();
      screen.print_line(common::visible(kept));
      s.platform.files.replace(path, "spool/" + kept);
    }
    // Made durable at once: a file that came back after a power loss
    // would go to the server a second time.
    s.platform.files.sync_directory("spool");
  }
  if (refused > 0) {
    s.posts_refused += refused;
    const std::string why =
        "refused (" + std::string(refused > 1 ? "the last: " : "") + last_refusal + ")";
    if (rejected == 0) {
      tell_queue(s, staying(refused) + ": " + why);
    } else {
      tell_queue(s, (refused == 1 ? std::string("1 article was") : std::to_string(refused) +
                                                                     " articles were") +
                        " " + why + ", moved to out.going/rejects/");
    }
  }
}

}  // namespace fetcher
