#include "fetcher/lookup_posting/local_spool.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/dir_search.h"
#include "common/files.h"
#include "fetcher/retrieval/batch_writer.h"
#include "common/line_reader.h"
#include "common/text.h"
#include "fetcher/lookup_posting/posting.h"
#include "fetcher/retrieval/seen_ids.h"

namespace fetcher {

namespace {

using common::Files;

constexpr int64_t kHighestArticle = std::numeric_limits<int32_t>::max();
// What a file name's number is when it is not one.
constexpr int64_t kNoDigits = -1;
constexpr int64_t kTooBig = -2;
// Behind the name of a file that is rewritten in one step.
constexpr const char* kTemporarySuffix = ".$$$";

std::string news_directory(const Session& s) { return s.settings.ka9q_root + "/news"; }
// Where a local article is copied before it joins the queue.
constexpr const char* kQueueTemporary = "spool/queue.$$$";
std::string active_file(const Session& s) { return news_directory(s) + "/active"; }
std::string directory_list(const Session& s) { return news_directory(s) + "/pointer"; }

// name in dir; dir may end with its separator or not.
std::string in_directory(const std::string& dir, const std::string& name) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + name;
  return dir + "/" + name;
}

std::string pointer_file(const std::string& dir) { return in_directory(dir, "pointer"); }

void say(Session& s, const std::string& text) { s.screen.print_line(common::visible(text)); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool same_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The text before the line's first blank, when it holds one.
bool first_field(std::string_view line, std::string_view* field) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  *field = line.substr(0, blank);
  return true;
}

// A path for comparing directories: one separator, one letter case.
std::string comparable(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '\\' ? '/' : ascii_lower(c);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The next whole line (the pieces of a long line joined), without its
// line end; false at the end of the file.
bool next_line(RawLineReader& reader, std::string* line) {
  line->clear();
  std::string piece;
  bool any = false;
  for (;;) {
    int count = reader.read_raw_line(&piece);
    if (count == 0) break;
    any = true;
    *line += piece;
    if (count > 0) {
      // A CR that ended a piece of 256 bytes belongs to the line end.
      if (!line->empty() && line->back() == '\r') line->pop_back();
      break;
    }
  }
  return any;
}

std::vector<std::string> read_lines(Files& files, const std::string& name) {
  std::unique_ptr<common::File> file = files.open(name, Files::Mode::kRead);
  RawLineReader reader(*file);
  std::vector<std::string> lines;
  std::string line;
  while (next_line(reader, &line)) lines.push_back(line);
  file->close();
  return lines;
}

// The second field: behind the first blank, leading blanks removed, up to
// the next blank.
std::string second_field(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return "";
  size_t start = line.find_first_not_of(' ', blank);
  if (start == std::string_view::npos) return "";
  size_t end = line.find(' ', start);
  return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

// The rest of a line from the blank behind its second field on; empty
// when there is none.
std::string behind_second_field(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return "";
  size_t start = line.find_first_not_of(' ', blank);
  if (start == std::string_view::npos) return "";
  size_t end = line.find(' ', start);
  return end == std::string_view::npos ? "" : std::string(line.substr(end));
}

// An article number written out: decimal digits (blanks around them
// allowed) whose value fits 32 bits.
std::optional<int32_t> article_number(std::string_view text) {
  std::string digits = common::trim(text);
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > kHighestArticle) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

// The number a file name begins with: kNoDigits when it begins with no
// digit, kTooBig when its digits do not fit 32 bits.
int64_t name_number(std::string_view name) {
  if (name.empty() || name[0] < '0' || name[0] > '9') return kNoDigits;
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > kHighestArticle) return kTooBig;
  }
  return value;
}

struct DirectoryNumbers {
  int32_t highest = 0;
  int32_t lowest = 0;  // the lowest above 0; 0 when there is none
};

// The article numbers of a group directory's files. With skip_dotted, a
// name holding a "." is no article file; otherwise it counts by the digits
// it begins with. A number too big for 32 bits is reported and left out.
DirectoryNumbers scan_directory(Session& s, const std::string& dir, bool skip_dotted) {
  DirectoryNumbers numbers;
  for (const common::DirEntry& entry : s.platform.files.list_directory(dir)) {
    if (skip_dotted && entry.name.find('.') != std::string::npos) continue;
    int64_t n = name_number(entry.name);
    if (n == kNoDigits) continue;
    if (n == kTooBig) {
      say(s, in_directory(dir, entry.name) + ": the number does not fit 32 bits; file ignored");
      continue;
    }
    auto number = static_cast<int32_t>(n);
    numbers.highest = std::max(numbers.highest, number);
    if (number > 0 && (numbers.lowest == 0 || number < numbers.lowest)) numbers.lowest = number;
  }
  return numbers;
}

struct Pointer {
  int64_t size = -1;             // of the pointer file; -1 when there is none
  std::string text;              // its first line
  std::optional<int32_t> value;  // that line as an article number
};

Pointer read_pointer(Files& files, const std::string& dir) {
  Pointer pointer;
  const std::string name = pointer_file(dir);
  pointer.size = files.file_size(name);
  if (pointer.size <= 0) return pointer;
  std::unique_ptr<common::File> file = files.open(name, Files::Mode::kRead);
  RawLineReader reader(*file);
  next_line(reader, &pointer.text);
  file->close();
  pointer.value = article_number(pointer.text);
  return pointer;
}

std::string bad_pointer(const std::string& dir, const Pointer& pointer) {
  return pointer_file(dir) + " holds '" + pointer.text + "', not an article number";
}

// Writes text into a temporary file beside name, makes it durable and puts
// it in place in one step: a run that dies on the way leaves the old file
// whole.
void write_in_one_step(Files& files, const std::string& name, const std::string& text) {
  const std::string temporary = common::temporary_beside(files, name, name + kTemporarySuffix);
  try {
    std::unique_ptr<common::File> file = files.open_replacement(temporary, name, 0666);
    file->write(text);
    file->sync();
    file->close();
    files.replace(temporary, name);
    files.sync_directory(common::directory_of(name));
  } catch (...) {
    try {
      files.remove(temporary);
    } catch (const common::IoError&) {
    }
    throw;
  }
}

// Adds line + CR LF behind the file's end (first ending an unended last
// line), in one step: a power loss leaves the old file or the new one,
// never half a line that would name the wrong directory.
void append_line(Files& files, const std::string& name, const std::string& line) {
  std::string text = files.file_size(name) > 0 ? common::read_whole_file(files, name) : "";
  if (!text.empty() && text.back() != '\n') text += "\r\n";
  write_in_one_step(files, name, text + line + "\r\n");
}

std::string two_digits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02d", value % 100);
  return buffer;
}

// A group pointer in the five-digit form, but never cut: the pointer is
// where the next article goes, and a cut one would overwrite articles.
std::string padded_pointer(int32_t n) {
  return n < 100000 ? five_digit(n) : std::to_string(n);
}

void require_news_directory(Session& s) {
  if (!s.platform.files.is_directory(news_directory(s))) {
    error_exit(s, Reason::kProgramError,
               "ka9q=" + s.settings.ka9q_root + " (wattcp.cfg): the local news spool " +
                   news_directory(s) + " is not a directory");
  }
}

void remember_id(Session& s, LocalIdTable& table, const std::string& id) {
  if (table.ids.size() < LocalIdTable::kCapacity) {
    table.ids.insert(id);
  } else if (!table.full_reported) {
    table.full_reported = true;
    say(s, "More than " + std::to_string(LocalIdTable::kCapacity) +
               " local articles queued: crossposted copies of later ones are not recognised");
  }
}

// Rebuilds the local active file from the group directory list.
void rebuild_active(Session& s) {
  Files& files = s.platform.files;
  const std::string list = directory_list(s);
  if (files.file_size(list) <= 0) return;
  // The old lines by their exact first field; the first of equal ones.
  std::unordered_map<std::string, std::string> old_lines;
  if (files.file_size(active_file(s)) > 0) {
    for (const std::string& line : read_lines(files, active_file(s))) {
      old_lines.emplace(line.substr(0, line.find(' ')), line);
    }
  }
  std::string text;
  for (const std::string& line : read_lines(files, list)) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      if (!common::trim(line).empty()) say(s, list + ": '" + line + "' names no directory; ignored");
      continue;
    }
    const std::string group = line.substr(0, blank);
    const std::string dir = second_field(line);
    const auto old = old_lines.find(group);
    const bool has_old = old != old_lines.end();
    Pointer pointer;
    if (!dir.empty()) {
      pointer = read_pointer(files, dir);
      // A pointer that a killed run was writing (the old one stands).
      const std::string left = pointer_file(dir) + kTemporarySuffix;
      if (files.file_size(left) >= 0) files.remove(left);
    }
    if (pointer.value && has_old) {
      const std::string rest = behind_second_field(old->second);
      if (!rest.empty()) {
        text += group + " " + five_digit(*pointer.value) + rest + "\r\n";
        continue;
      }
    }
    if (dir.empty() || !files.is_directory(dir)) {
      say(s, list + ": the directory '" + dir + "' of " + group + " does not exist" +
                 (has_old ? "; its active line is kept" : ""));
      if (has_old) text += old->second + "\r\n";
      continue;
    }
    if (pointer.size > 0 && !pointer.value) {
      say(s, bad_pointer(dir, pointer) + "; taken from the directory");
    }
    DirectoryNumbers numbers = scan_directory(s, dir, /*skip_dotted=*/false);
    const int32_t lowest = numbers.lowest > 0 ? numbers.lowest : 1;
    text += group + " " + five_digit(numbers.highest) + " " + five_digit(lowest) + " y\r\n";
    write_in_one_step(files, pointer_file(dir), padded_pointer(numbers.highest) + "\r\n");
  }
  write_in_one_step(files, active_file(s), text);
}

}  // namespace

std::string five_digit(long long n) {
  std::string s = "00000" + std::to_string(n);
  return s.substr(s.size() - 5);
}

std::string spool_destination(Session& s, const std::string& group) {
  Files& files = s.platform.files;
  require_news_directory(s);

  {
    std::unique_ptr<common::File> file = files.open(active_file(s), Files::Mode::kAppend);
    file->seek(0);
    bool listed = false;
    {
      RawLineReader reader(*file);
      std::string line;
      std::string_view name;
      while (!listed && next_line(reader, &line)) {
        listed = first_field(line, &name) && same_nocase(name, group);
      }
    }
    file->close();
    if (!listed) append_line(files, active_file(s), group + " 00000 00001 y");
  }

  const std::string list = directory_list(s);
  std::string dir;
  std::string added;  // the group's new line in the list
  {
    std::unique_ptr<common::File> file = files.open(list, Files::Mode::kAppend);
    file->seek(0);
    int32_t count = 1;
    bool listed = false;
    {
      RawLineReader reader(*file);
      std::string line;
      std::string_view name;
      while (!listed && next_line(reader, &line)) {
        if (!first_field(line, &name)) continue;
        ++count;
        if (same_nocase(name, group)) {
          dir = second_field(line);
          listed = true;
        }
      }
    }
    if (!listed) {
      // A directory that another group has (when lines were taken out of
      // the list) is not shared: the number goes on to a free one.
      std::vector<std::string> taken;
      file->seek(0);
      {
        RawLineReader reader(*file);
        std::string line;
        while (next_line(reader, &line)) {
          if (line.find(' ') != std::string::npos) taken.push_back(comparable(second_field(line)));
        }
      }
      // Written as a host path: the news directory as the host has it.
      const std::string base = common::host_path(news_directory(s)) + "/";
      auto is_taken = [&](int32_t n) {
        const std::string candidate = comparable(base + std::to_string(n));
        return std::find(taken.begin(), taken.end(), candidate) != taken.end();
      };
      while (is_taken(count)) ++count;
      dir = base + std::to_string(count);
      common::make_directory(files, dir);
      // The directory exists on the disk before the list names it.
      files.sync_directory(news_directory(s));
      const common::LocalTime t = s.platform.clock.local_time();
      added = group + " " + dir + " " + two_digits(t.year) + two_digits(t.month) +
              two_digits(t.day) + " " + two_digits(t.hour) + two_digits(t.minute) +
              two_digits(t.second);
    }
    file->close();
  }
  if (!added.empty()) append_line(files, list, added);
  if (dir.empty() || !files.is_directory(dir)) {
    error_exit(s, Reason::kProgramError,
               list + ": the directory '" + dir + "' of " + group + " does not exist");
  }

  int32_t highest = 0;
  const Pointer pointer = read_pointer(files, dir);
  if (pointer.size > 1 && pointer.value) {
    highest = *pointer.value;
  } else {
    if (pointer.size > 1) say(s, bad_pointer(dir, pointer) + "; the directory decides");
    highest = scan_directory(s, dir, /*skip_dotted=*/true).highest;
  }

  return dir + "/" + std::to_string(highest);
}

void copy_local_article(Session& s, const std::string& source, const std::string& target,
                        LocalIdTable& table) {
  Files& files = s.platform.files;
  std::unique_ptr<common::File> in = files.open(source, Files::Mode::kRead);
  // Written beside the queue and put in place whole: a run that ends on
  // the way leaves no half article, and no empty file that would stop the
  // posting of the queue.
  const std::string written = kQueueTemporary;
  std::unique_ptr<common::File> out = files.open(written, Files::Mode::kWrite);
  try {
    common::LineReader reader(*in);
    std::string line;
    std::string id;
    bool in_header = true;
    bool queued = true;
    bool foreign = false;  // it came here from another site
    while (reader.next(&line)) {
      if (in_header && line.empty()) {
        in_header = false;
        if (foreign) break;
      } else if (in_header) {
        const std::string start = common::to_upper(line.substr(0, 11));
        if (start.starts_with("PATH:") && std::count(line.begin(), line.end(), '!') >= 2) {
          queued = false;
          foreign = true;
        }
        if (start == "MESSAGE-ID:" && id.empty()) {
          id = common::trim(line.substr(11));
          if (s.stored_ids.count(SeenIds::hash(id)) != 0) {
            queued = false;  // fetched by a run that was broken off
            foreign = true;
          }
          if (foreign) break;
          if (table.ids.count(id) != 0) {
            queued = false;  // a copy of it in another group went already
            break;
          }
        }
      }
      if (!foreign) out->write(line + "\r\n");
    }
    // An article from elsewhere beyond the group's pointer is one that a
    // fetch stored before it was broken off: it is not fetched again.
    if (foreign && !id.empty()) s.stored_ids.insert(SeenIds::hash(id));
    in->close();
    if (queued) out->sync();
    out->close();
    if (queued) files.replace(written, target);
    if (!queued) {
      files.remove(written);
    } else if (!id.empty()) {
      remember_id(s, table, id);
    }
  } catch (...) {
    // Half an article must not be posted.
    out.reset();
    try {
      if (files.file_size(written) >= 0) files.remove(written);
    } catch (const common::IoError&) {
    }
    throw;
  }
}

void copy_local_article(Session& s, const std::string& source, const std::string& target) {
  LocalIdTable table;
  copy_local_article(s, source, target, table);
}

void read_stored_record(Session& s) {
  Files& files = s.platform.files;
  if (files.file_size(kStoredRecord) <= 0) return;
  const std::string text = common::read_whole_file(files, kStoredRecord);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // An entry counts when its article file holds that article: a power
    // loss may have kept the entry and lost the file's name, and a later
    // run may have given the number to another article.
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string id = line.substr(0, tab);
    const std::string article = line.substr(tab + 1);
    if (files.file_size(article) <= 0) continue;
    std::unique_ptr<common::File> file = files.open(article, Files::Mode::kRead);
    std::string head(4096, '\0');
    size_t have = 0;
    while (have < head.size()) {
      const size_t n = file->read(head.data() + have, head.size() - have);
      if (n == 0) break;
      have += n;
    }
    file->close();
    head.resize(have);
    if (header_message_id(head) == id) s.stored_ids.insert(SeenIds::hash(id));
  }
}

void queue_local_articles(Session& s) {
  if (s.settings.ka9q_root.empty()) return;
  Files& files = s.platform.files;
  require_news_directory(s);
  read_stored_record(s);
  // What a run that ended inside a copy left.
  if (files.file_size(kQueueTemporary) >= 0) files.remove(kQueueTemporary);
  const std::string list = directory_list(s);
  if (files.file_size(list) <= 0) return;
  LocalIdTable table;
  for (const std::string& line : read_lines(files, list)) {
    if (line.find(' ') == std::string::npos) continue;
    if (common::starts_with_nocase(line, "local.")) continue;
    const std::string dir = second_field(line);
    if (dir.empty()) continue;
    const Pointer pointer = read_pointer(files, dir);
    if (pointer.size <= 0) continue;
    if (!pointer.value) {
      say(s, bad_pointer(dir, pointer) + "; the group's local articles are not queued");
      continue;
    }
    int64_t n = static_cast<int64_t>(*pointer.value) + 1;
    bool handled = false;
    try {
      for (; n <= kHighestArticle; ++n) {
        const std::string article = in_directory(dir, std::to_string(n));
        const int64_t size = files.file_size(article);
        if (size < 0) {
          if (files.is_directory(article)) {
            say(s, article + " is a directory, not an article; the group's queueing stops there");
          }
          break;
        }
        if (size == 0) {
          files.remove(article);
          break;
        }
        const std::string target = "spool/" + common::next_free_name(s.search, "n????.out");
        copy_local_article(s, article, target, table);
        handled = true;
      }
    } catch (...) {
      // What went out so far is not queued a second time.
      if (handled) {
        files.sync_directory("spool");
        write_in_one_step(files, pointer_file(dir), std::to_string(n - 1) + "\r\n");
      }
      throw;
    }
    if (handled) {
      // The outgoing files are on the disk before the pointer passes
      // their articles.
      files.sync_directory("spool");
      write_in_one_step(files, pointer_file(dir), std::to_string(n - 1) + "\r\n");
    }
  }
}

void sync_stored_record(Files& files) {
  if (files.file_size(kStoredRecord) < 0) return;
  std::unique_ptr<common::File> record = files.open(kStoredRecord, Files::Mode::kUpdate);
  record->sync();
  record->close();
  files.sync_directory(common::directory_of(kStoredRecord));
}

void write_group_pointer(Session& s) {
  if (s.spool_group_directory.empty()) return;
  // The pointer counts the group's articles: the record that names them
  // is on the disk first.
  sync_stored_record(s.platform.files);
  write_in_one_step(s.platform.files, pointer_file(s.spool_group_directory),
                    s.spool_article_number + "\r\n");
}

void update_local_spool(Session& s) {
  if (s.settings.ka9q_root.empty()) return;
  write_group_pointer(s);
  rebuild_active(s);
}

}  // namespace fetcher
