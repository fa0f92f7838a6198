// ns and ex: the news spool of news/ and data/ (layout in news_spool.h).
//
// Filing is undone or finished as a whole (converter/job.h). Before the
// articles of a batch are written under their numbers, the job record
// lists every article name of the run for removal: a run broken off from
// here on is undone by the next, and the batches, still there, are filed
// again from their start. The new overviews, filing times, active file and
// area index are written under staging names in news/.incoming/; once
// the articles, their directories and the staged lists are durable, a
// record that renames the lists into place and removes the batches
// replaces the first one, and is carried out. So each article is filed
// once, and the active file's marks always fit the overviews. Expiry is
// one record of the same kind: the rewritten lists, then the removal of
// the articles.

#include "converter/news_spool.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/outgoing.h"
#include "common/text.h"
#include "common/wildmat.h"
#include "converter/file_routines.h"
#include "converter/job.h"

namespace converter {

namespace {

constexpr char kNewsRoot[] = "news/";
constexpr char kIncoming[] = "news/.incoming/";
constexpr char kActive[] = "data/active";
constexpr char kActiveTimes[] = "data/active.times";
constexpr char kNewsgroups[] = "data/newsgroups";
constexpr char kAreaIndex[] = "spool/active";
constexpr char kNewGroups[] = "tavrin.grn";
constexpr char kExpirySettings[] = "pomlisk.exp";
constexpr char kOverview[] = ".overview";
constexpr char kFiled[] = ".filed";
// The host name of the Xref lines this spool writes.
constexpr char kXrefHost[] = "local";

int64_t now_of(Converter& c) { return c.now >= 0 ? c.now : static_cast<int64_t>(std::time(nullptr)); }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// A decimal number of up to 18 digits; -1 otherwise.
int64_t number_of(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::string ten_digits(int64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() >= 10 ? digits : std::string(10 - digits.size(), '0') + digits;
}

void make_directories(Converter& c, const std::string& path) {
  // Each part of path ("news/comp/lang/"), made when missing; a new one's
  // name is made durable in its parent.
  if (c.files.is_directory(path)) return;
  size_t at = 0;
  while ((at = path.find('/', at)) != std::string::npos) {
    const std::string dir = path.substr(0, at);
    ++at;
    if (c.files.is_directory(dir)) continue;
    if (!c.files.make_directory(dir)) {
      throw common::IoError(dir, "cannot be made as a directory");
    }
    c.files.sync_directory(common::directory_of(dir));
  }
}

// Writes text under a staging name in news/.incoming/; it is synced with
// the others before the job record (commit).
std::string stage(Converter& c, const std::string& name, std::string_view text,
                  std::vector<std::string>* staged) {
  const std::string path = kIncoming + name;
  // news/.incoming/ is emptied at the start of every run (finish_job).
  std::unique_ptr<common::File> file = c.files.open(path, common::Files::Mode::kCreateNew);
  file->write(text);
  file->close();
  staged->push_back(path);
  return path;
}

// Every staged file durable in one step, then the record put in place and
// carried out.
void commit(Converter& c, const std::vector<std::string>& staged,
            const std::vector<JobStep>& steps) {
  if (steps.empty()) return;
  c.files.sync_files(staged);
  commit_job(c, steps);
}

std::string read_if_there(Converter& c, const std::string& name) {
  return c.files.file_size(name) >= 0 ? common::read_whole_file(c.files, name) : "";
}

// One line of data/active.
struct ActiveLine {
  std::string group;
  int64_t high = 0;
  int64_t low = 1;
  std::string flag = "y";
};

struct ActiveFile {
  std::vector<ActiveLine> lines;
  std::map<std::string, size_t> index;  // group -> lines
  ActiveLine* find(const std::string& group) {
    const auto it = index.find(group);
    return it == index.end() ? nullptr : &lines[it->second];
  }
  ActiveLine& add(const std::string& group) {
    if (ActiveLine* line = find(group)) return *line;
    index[group] = lines.size();
    lines.push_back({group});
    return lines.back();
  }
  std::string text() const {
    std::string out;
    for (const ActiveLine& l : lines) {
      out += l.group + " " + ten_digits(l.high) + " " + ten_digits(l.low) + " " + l.flag + "\n";
    }
    return out;
  }
};

ActiveFile read_active(Converter& c) {
  ActiveFile active;
  const std::string text = read_if_there(c, kActive);
  for (std::string_view line : lines_of(text)) {
    const std::vector<std::string_view> w = words_of(line);
    if (w.size() < 3 || group_directory(std::string(w[0])).empty() || number_of(w[1]) < 0 ||
        number_of(w[2]) < 0) {
      if (!line.empty()) c.say(std::string("pomlisk: ") + kActive + ": '" + std::string(line) +
                               "' is no active line: dropped");
      continue;
    }
    ActiveLine& l = active.add(std::string(w[0]));
    l.high = number_of(w[1]);
    l.low = number_of(w[2]);
    if (w.size() > 3) l.flag = std::string(w[3]);
  }
  return active;
}

// One group's overview and filing times as the run found them and as it
// leaves them.
struct GroupLists {
  std::string dir;  // news/comp/lang/c/
  // Each article: number, overview line (without LF), filing time.
  struct Entry {
    int64_t number;
    std::string overview;
    int64_t filed;
  };
  std::vector<Entry> entries;
  std::set<std::string> ids;  // Message-IDs in the overview
  int64_t highest = 0;        // the highest number the lists know
  bool changed = false;
};

std::string field(std::string_view line, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = line.find('\t', start);
    if (start == std::string_view::npos) return "";
    ++start;
  }
  const size_t tab = line.find('\t', start);
  return std::string(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
}

// Reads a group's lists. A last line cut short and lines that are no
// overview lines are dropped, each with a line that says so (the article
// file stays; its number is not given again).
GroupLists read_group(Converter& c, const std::string& group, const std::string& dir) {
  GroupLists g;
  g.dir = dir;
  const std::string overview_name = dir + kOverview;
  std::string overview = read_if_there(c, overview_name);
  if (!overview.empty() && overview.back() != '\n') {
    const size_t lf = overview.rfind('\n');
    c.say("pomlisk: " + overview_name + " ends in a line cut short: the line is dropped");
    const size_t start = lf == std::string::npos ? 0 : lf + 1;
    g.highest = std::max<int64_t>(0, number_of(field(overview.substr(start), 1)));
    overview.resize(start);
    g.changed = true;
  }
  std::map<int64_t, int64_t> filed;
  const std::string filed_list = read_if_there(c, dir + kFiled);
  for (std::string_view line : lines_of(filed_list)) {
    const std::vector<std::string_view> w = words_of(line);
    if (w.size() == 2 && number_of(w[0]) >= 0 && number_of(w[1]) >= 0) {
      filed[number_of(w[0])] = number_of(w[1]);
      g.highest = std::max(g.highest, number_of(w[0]));
    }
  }
  int64_t previous = 0;
  for (std::string_view line : lines_of(overview)) {
    const int64_t number = number_of(field(line, 1));
    if (number <= previous || line.find('\t') == std::string_view::npos) {
      g.highest = std::max(g.highest, number);
      c.say("pomlisk: " + overview_name + ": '" + common::visible(line.substr(0, 40)) +
            "' is no overview line in number order: dropped");
      g.changed = true;
      continue;
    }
    previous = number;
    g.highest = std::max(g.highest, number);
    const auto f = filed.find(number);
    // An article whose filing time is not known counts as filed now.
    g.entries.push_back({number, std::string(line), f == filed.end() ? -1 : f->second});
    const std::string id = field(line, 5);
    if (!id.empty()) g.ids.insert(id);
  }
  (void)group;
  return g;
}

std::string overview_text(const GroupLists& g) {
  std::string out;
  for (const GroupLists::Entry& e : g.entries) out += e.overview + "\n";
  return out;
}

std::string filed_text(const GroupLists& g, int64_t now) {
  std::string out;
  for (const GroupLists::Entry& e : g.entries) {
    out += std::to_string(e.number) + "\t" + std::to_string(e.filed < 0 ? now : e.filed) + "\n";
  }
  return out;
}

// The header of an article: its lines unfolded, with the offset where the
// body begins.
struct Header {
  std::vector<std::pair<std::string, std::string>> fields;  // name (lower case), value
  size_t body = 0;      // offset of the body (after the empty line)
  size_t end = 0;       // offset of the empty line (the header's end)
  std::string newline;  // "\n" or "\r\n", as the first line ends
  std::string value(const std::string& name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& f : fields) {
      if (f.first == name) return true;
    }
    return false;
  }
};

Header parse_header(std::string_view text) {
  Header h;
  const size_t first_lf = text.find('\n');
  h.newline = first_lf != std::string_view::npos && first_lf > 0 && text[first_lf - 1] == '\r'
                  ? "\r\n"
                  : "\n";
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(at, next - at);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      h.end = at;
      h.body = next;
      return h;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !h.fields.empty()) {
      h.fields.back().second += " " + common::trim(line);
    } else {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        h.fields.push_back({common::to_lower(line.substr(0, colon)),
                            common::trim(line.substr(colon + 1))});
      }
    }
    at = next;
  }
  h.end = h.body = text.size();
  return h;
}

// Tabs and line ends become blanks: an overview field holds none.
std::string overview_field(std::string text) {
  for (char& ch : text) {
    if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
  }
  return text;
}

// The article with its Xref lines replaced by xref, at the header's end;
// with out null only its size is counted.
size_t with_xref(std::string_view article, const Header& h, const std::string& xref,
                 std::string* out) {
  size_t size = 0;
  char last = 0;
  size_t at = 0;
  bool skipping = false;
  while (at < h.end) {
    size_t lf = article.find('\n', at);
    const size_t next = lf == std::string_view::npos || lf >= h.end ? h.end : lf + 1;
    std::string_view line = article.substr(at, next - at);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) skipping = common::starts_with_nocase(line, "xref:");
    if (!skipping && !line.empty()) {
      if (out != nullptr) *out += line;
      size += line.size();
      last = line.back();
    }
    at = next;
  }
  const std::string_view rest = article.substr(h.end);
  const bool newline_first = size > 0 && last != '\n';
  size += (newline_first ? h.newline.size() : 0) + 6 + xref.size() + h.newline.size() + rest.size();
  if (out != nullptr) {
    if (newline_first) *out += h.newline;
    *out += "Xref: ";
    *out += xref;
    *out += h.newline;
    *out += rest;
  }
  return size;
}

// The groups of a Newsgroups value, in order.
std::vector<std::string> newsgroups_of(const std::string& value) {
  std::vector<std::string> groups;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    const std::string g = common::trim(std::string_view(value).substr(start, comma - start));
    if (!g.empty()) groups.push_back(g);
    start = comma + 1;
  }
  return groups;
}

// The directories of the spool's groups by their names in lower case, so
// that a group whose path differs from one of them in case only (Comp.Test
// beside comp.test, or Comp.misc beside comp.test) is seen: the file layer
// finds an existing name without regard to case and would file it in the
// other's directory, where the newsreader does not look for it.
struct Spellings {
  // news/comp/ -> {news/comp/, the group that made it known}
  std::map<std::string, std::pair<std::string, std::string>> dirs;
  // The group whose directory (or one above it) differs from group's in
  // case only; "" when none, and then group's directories are known from
  // here on.
  std::string clash(const std::string& group) {
    const std::string dir = group_directory(group);
    for (size_t at = dir.find('/', std::strlen(kNewsRoot)); at != std::string::npos;
         at = dir.find('/', at + 1)) {
      const auto it = dirs.find(common::to_lower(dir.substr(0, at + 1)));
      if (it != dirs.end() && it->second.first != dir.substr(0, at + 1)) return it->second.second;
    }
    for (size_t at = dir.find('/', std::strlen(kNewsRoot)); at != std::string::npos;
         at = dir.find('/', at + 1)) {
      dirs.emplace(common::to_lower(dir.substr(0, at + 1)),
                   std::make_pair(dir.substr(0, at + 1), group));
    }
    return "";
  }
};

// One batch that spool/active lists.
struct Batch {
  std::string path;   // spool/n0001.msg
  std::string group;  // the group it was fetched from
};

// The articles of an rnews batch (views into text, which holds the whole
// batch), or false when its framing is broken.
bool read_batch(Converter& c, const std::string& path, std::string* text,
                std::vector<std::string_view>* articles) {
  {
    // One read of the whole batch into a string of its size.
    std::unique_ptr<common::File> file = c.files.open(path, common::Files::Mode::kRead);
    const int64_t size = file->size();
    text->resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < text->size()) {
      const size_t n = file->read(text->data() + got, text->size() - got);
      if (n == 0) break;
      got += n;
    }
    text->resize(got);
    file->close();
  }
  const std::string_view all = *text;
  size_t at = 0;
  while (at < all.size()) {
    const size_t lf = all.find('\n', at);
    if (lf == std::string_view::npos) return false;
    std::string_view line = all.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> w = words_of(line);
    if (w.size() != 3 || w[0] != "#!" || w[1] != "rnews") return false;
    const int64_t count = number_of(w[2]);
    if (count < 0 || static_cast<uint64_t>(count) > all.size() - (lf + 1)) return false;
    articles->push_back(all.substr(lf + 1, static_cast<size_t>(count)));
    at = lf + 1 + static_cast<size_t>(count);
  }
  return true;
}

// Where one article of a batch goes: its final names (the first written,
// the others links to it) and its Xref value.
struct Filing {
  size_t article;
  std::string xref;
  std::vector<std::string> paths;
  Header header;  // the article's, without its fields (with_xref needs none)
};

// The run's state over the spool.
struct Spool {
  ActiveFile active;
  std::map<std::string, GroupLists> groups;  // those read this run
  GroupLists& group(Converter& c, const std::string& name) {
    auto it = groups.find(name);
    if (it == groups.end()) {
      it = groups.emplace(name, read_group(c, name, group_directory(name))).first;
      ActiveLine& line = active.add(name);
      // A number the lists know is never given again, even when the
      // active file was lost or is behind.
      line.high = std::max(line.high, it->second.highest);
    }
    return it->second;
  }
};

// The low mark: the lowest number there is, or high + 1 for an empty group.
void set_low_mark(ActiveLine& line, const GroupLists& g) {
  line.low = g.entries.empty() ? line.high + 1 : g.entries.front().number;
}

// The job steps that put a changed group's lists in place.
void stage_group_lists(Converter& c, Spool& spool, int64_t now, std::vector<JobStep>* steps,
                       std::vector<std::string>* staged) {
  int k = 0;
  for (auto& [name, g] : spool.groups) {
    ActiveLine& line = *spool.active.find(name);
    set_low_mark(line, g);
    if (!g.changed) continue;
    const std::string n = std::to_string(k++);
    steps->push_back({JobStep::Kind::kRename, stage(c, "overview." + n, overview_text(g), staged),
                      g.dir + kOverview});
    steps->push_back(
        {JobStep::Kind::kRename, stage(c, "filed." + n, filed_text(g, now), staged), g.dir + kFiled});
  }
}

}  // namespace

std::string group_directory(const std::string& group) {
  if (group.empty()) return "";
  std::string dir = kNewsRoot;
  size_t start = 0;
  for (;;) {
    size_t dot = group.find('.', start);
    if (dot == std::string::npos) dot = group.size();
    const std::string_view part = std::string_view(group).substr(start, dot - start);
    if (part.empty() || part[0] == '.') return "";
    for (char ch : part) {
      const unsigned char u = static_cast<unsigned char>(ch);
      if (ch == '/' || ch == '\\' || u <= ' ' || u == 0x7f) return "";
    }
    dir += part;
    dir += '/';
    if (dot == group.size()) return dir;
    start = dot + 1;
  }
}

int queue_outgoing(Converter& c) {
  const common::OutgoingPlan plan = common::plan_outgoing(c.files);
  for (const std::string& line : plan.lines) c.say("pomlisk: " + line);
  if (plan.renames.empty()) return 0;
  std::vector<JobStep> steps;
  int queued = 0;
  for (const auto& [from, to] : plan.renames) {
    steps.push_back({JobStep::Kind::kRename, from, to});
    queued += to.starts_with("spool/");
  }
  write_job(c, steps);
  run_job(c, steps);
  return queued;
}

void file_news_spool(Converter& c) {
  make_directories(c, kIncoming);
  make_directories(c, "data/");
  make_directories(c, "spool/");
  make_directories(c, "out.going/rejects/");
  queue_outgoing(c);
  const int64_t now = now_of(c);

  Spool spool;
  spool.active = read_active(c);
  bool active_changed = c.files.file_size(kActive) < 0;
  Spellings spellings;
  for (const ActiveLine& l : spool.active.lines) spellings.clash(l.group);

  // The batches and the lines of the area index that stay.
  std::vector<Batch> batches;
  std::string kept_areas;
  bool areas_changed = false;
  const std::string areas_text = read_if_there(c, kAreaIndex);
  for (std::string_view line : lines_of(areas_text)) {
    const std::vector<std::string> f = common::split(line, '\t');
    const std::string path = "spool/" + f[0] + ".msg";
    if (f.size() < 3 || f[0].empty() || c.files.file_size(path) < 0) {
      // A line of a batch that is gone lists nothing.
      areas_changed = true;
      continue;
    }
    if (f[2].empty() || (f[2][0] != 'u' && f[2][0] != 'U')) {
      kept_areas += std::string(line) + "\n";
      continue;
    }
    if (group_directory(f[1]).empty()) {
      c.say("pomlisk: " + path + ": the group name '" + common::visible(f[1]) +
            "' cannot be a directory of the spool (empty, '/', '\\', a blank, or a part that "
            "is empty or begins with '.'): the batch stays");
      c.failed = true;
      kept_areas += std::string(line) + "\n";
      continue;
    }
    if (const std::string other = spellings.clash(f[1]); !other.empty()) {
      c.say("pomlisk: " + path + ": the group '" + common::visible(f[1]) +
            "' differs only in case from '" + common::visible(other) +
            "', whose directory its articles would share: the batch stays");
      c.failed = true;
      kept_areas += std::string(line) + "\n";
      continue;
    }
    batches.push_back({path, f[1]});
    areas_changed = true;
  }

  // The groups an article is filed in besides its batch's own.
  std::set<std::string> subscribed;
  for (const ActiveLine& l : spool.active.lines) subscribed.insert(l.group);
  for (const Batch& b : batches) subscribed.insert(b.group);

  std::vector<JobStep> steps;
  std::vector<JobStep> removals;
  std::map<std::string, std::pair<int64_t, int64_t>> filed_range;  // group -> first, count
  std::vector<std::string> staged;
  // The articles of the run: what the record of a run broken off removes,
  // what is synced before the lists take their places.
  std::vector<JobStep> rollback;
  std::vector<std::string> written;
  std::set<std::string> directories;
  for (const Batch& batch : batches) {
    std::string batch_text;
    std::vector<std::string_view> articles;
    if (!read_batch(c, batch.path, &batch_text, &articles)) {
      c.say("pomlisk: " + batch.path +
            " is not a whole rnews batch (a '#! rnews' line is missing or a count runs past "
            "its end): it stays");
      c.failed = true;  // its line stays in the area index (below)
      continue;
    }
    int skipped = 0;
    std::vector<Filing> filings;
    for (size_t i = 0; i < articles.size(); ++i) {
      const std::string_view article = articles[i];
      const Header h = parse_header(article);
      const std::string id = h.value("message-id");
      std::vector<std::string> targets = {batch.group};
      bool listed = false;
      for (const std::string& g : newsgroups_of(h.value("newsgroups"))) {
        if (g == batch.group) listed = true;
        if (subscribed.count(g) != 0 && !group_directory(g).empty() &&
            std::find(targets.begin(), targets.end(), g) == targets.end()) {
          targets.push_back(g);
        }
      }
      // A group that has the article already gets it once only.
      std::vector<std::string> fresh;
      for (const std::string& g : targets) {
        if (id.empty() || spool.group(c, g).ids.count(id) == 0) fresh.push_back(g);
      }
      if (fresh.empty()) {
        ++skipped;
        continue;
      }
      const std::string where = batch.path + ": article " + std::to_string(i + 1);
      if (id.empty()) c.say("pomlisk: " + where + " has no Message-ID: filed all the same");
      if (!listed) {
        c.say("pomlisk: " + where + " does not name " + batch.group +
              " in its Newsgroups header: filed there, where it was fetched");
      }
      std::string xref = kXrefHost;
      std::vector<std::pair<std::string, int64_t>> numbers;
      for (const std::string& g : fresh) {
        GroupLists& lists = spool.group(c, g);
        ActiveLine& line = *spool.active.find(g);
        const int64_t number = ++line.high;
        numbers.push_back({g, number});
        xref += " " + g + ":" + std::to_string(number);
        lists.changed = true;
        active_changed = true;
        auto& range = filed_range[g];
        if (range.second++ == 0) range.first = number;
      }
      // The body is the article's own: the Xref line goes into the header.
      const size_t text_size = with_xref(article, h, xref, nullptr);
      const std::string_view body = article.substr(std::min(h.body, article.size()));
      int64_t lines = 0;
      const char* const end = body.data() + body.size();
      for (const char* at = body.data(); (at = static_cast<const char*>(
                                               std::memchr(at, '\n', end - at))) != nullptr;
           ++at) {
        ++lines;
      }
      if (!body.empty() && body.back() != '\n') ++lines;
      Filing filing{i, xref, {}, {}};
      filing.header.end = h.end;
      filing.header.body = h.body;
      filing.header.newline = h.newline;
      for (const auto& [g, number] : numbers) {
        GroupLists& lists = spool.group(c, g);
        filing.paths.push_back(lists.dir + std::to_string(number));
        directories.insert(lists.dir);
        lists.entries.push_back(
            {number,
             std::to_string(number) + "\t" + overview_field(h.value("subject")) + "\t" +
                 overview_field(h.value("from")) + "\t" + overview_field(h.value("date")) + "\t" +
                 overview_field(id) + "\t" + overview_field(h.value("references")) + "\t" +
                 std::to_string(text_size) + "\t" + std::to_string(lines) + "\tXref: " + xref,
             now});
        if (!id.empty()) lists.ids.insert(id);
      }
      filings.push_back(std::move(filing));
    }
    if (!filings.empty()) {
      // Before the batch's first article takes its number: the record that
      // takes every article of the run away again, for a run broken off
      // before the lists are in place.
      for (const Filing& f : filings) {
        for (size_t k = 0; k < f.paths.size(); ++k) {
          rollback.push_back({JobStep::Kind::kRemove, f.paths[k], ""});
          if (k > 0) rollback.push_back({JobStep::Kind::kRemove, f.paths[k] + "~", ""});
        }
      }
      for (const std::string& dir : directories) {
        if (c.files.is_directory(dir)) continue;
        make_directories(c, dir);
        // A new group's lists are there (empty) from the start: putting
        // the staged ones in their place then finds their names as written,
        // where a missing name would cost a case-blind search of a
        // directory that by then holds all the group's articles.
        for (const char* list : {kOverview, kFiled}) {
          c.files.open(dir + list, common::Files::Mode::kCreateNew)->close();
        }
      }
      write_job(c, rollback);
      std::string text;
      for (const Filing& f : filings) {
        const std::string_view article = articles[f.article];
        text.clear();
        with_xref(article, f.header, f.xref, &text);
        std::unique_ptr<common::File> file =
            c.files.open(f.paths[0], common::Files::Mode::kCreateNew);
        file->write(text);
        file->close();
        written.push_back(f.paths[0]);
        for (size_t k = 1; k < f.paths.size(); ++k) c.files.link(f.paths[0], f.paths[k]);
      }
    }
    if (skipped > 0) {
      c.say("pomlisk: " + batch.path + ": " + std::to_string(skipped) +
            (skipped == 1 ? " article is" : " articles are") +
            " in the spool already: not filed again");
    }
    removals.push_back({JobStep::Kind::kRemove, batch.path, ""});
  }
  // The lines of batches that stay (cut short) stay in the area index.
  for (std::string_view line : lines_of(areas_text)) {
    const std::string prefix(line.substr(0, line.find('\t')));
    for (const Batch& b : batches) {
      if (b.path == "spool/" + prefix + ".msg" &&
          std::none_of(removals.begin(), removals.end(),
                       [&](const JobStep& s) { return s.name == b.path; })) {
        kept_areas += std::string(line) + "\n";
      }
    }
  }

  // New groups of the fetcher's last query: listed with the time they were
  // first seen, and made known in the active file.
  std::string times = read_if_there(c, kActiveTimes);
  bool times_changed = false;
  {
    std::set<std::string> known;
    for (std::string_view line : lines_of(times)) {
      const std::vector<std::string_view> w = words_of(line);
      if (!w.empty()) known.insert(std::string(w[0]));
    }
    const std::string new_groups = read_if_there(c, kNewGroups);
    for (std::string_view line : lines_of(new_groups)) {
      const std::vector<std::string_view> w = words_of(line);
      if (w.empty()) continue;
      const std::string g(w[0]);
      if (known.count(g) != 0) continue;
      if (group_directory(g).empty()) {
        c.say(std::string("pomlisk: ") + kNewGroups + ": the new group '" + common::visible(g) +
              "' cannot be a directory of the spool: left out");
        continue;
      }
      if (const std::string other = spellings.clash(g); !other.empty()) {
        c.say(std::string("pomlisk: ") + kNewGroups + ": the new group '" + common::visible(g) +
              "' differs only in case from '" + common::visible(other) + "': left out");
        continue;
      }
      known.insert(g);
      times += g + " " + std::to_string(now) + " tavrin\n";
      times_changed = true;
      if (spool.active.find(g) == nullptr) {
        spool.group(c, g);
        active_changed = true;
      }
    }
  }

  stage_group_lists(c, spool, now, &steps, &staged);
  if (active_changed) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "active", spool.active.text(), &staged), kActive});
  }
  if (times_changed) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "active.times", times, &staged), kActiveTimes});
  }
  if (c.files.file_size(kNewsgroups) < 0) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "newsgroups", "", &staged), kNewsgroups});
  }
  if (areas_changed) {
    if (kept_areas.empty()) {
      if (!areas_text.empty() || c.files.file_size(kAreaIndex) >= 0) {
        removals.push_back({JobStep::Kind::kRemove, kAreaIndex, ""});
      }
    } else {
      steps.push_back({JobStep::Kind::kRename, stage(c, "areas", kept_areas, &staged), kAreaIndex});
    }
  }
  steps.insert(steps.end(), removals.begin(), removals.end());
  // The articles and their names durable, then the record that puts the
  // lists in place and takes the batches away replaces the one that would
  // take the articles away.
  staged.insert(staged.end(), written.begin(), written.end());
  for (const std::string& dir : directories) c.files.sync_directory(dir);
  commit(c, staged, steps);
  for (const auto& [g, range] : filed_range) {
    c.say("pomlisk: " + g + ": " + std::to_string(range.second) +
          (range.second == 1 ? " article" : " articles") + " filed (" +
          std::to_string(range.first) + "-" + std::to_string(range.first + range.second - 1) +
          ")");
  }
  if (batches.empty()) c.say("pomlisk: no batch in spool/active to file");
}

void expire_news_spool(Converter& c) {
  // The settings: "wildmat days" per line ("never" keeps); the last line
  // whose wildmat matches a group decides; no line: kept.
  std::vector<std::pair<std::string, int64_t>> rules;
  int number = 0;
  const std::string settings = read_if_there(c, kExpirySettings);
  for (std::string_view raw : lines_of(settings)) {
    ++number;
    std::string_view line = raw.substr(0, raw.find('#'));
    const std::vector<std::string_view> w = words_of(line);
    if (w.empty()) continue;
    std::vector<std::pair<bool, std::string>> patterns;
    const std::string why = w.size() == 2 ? common::split_wildmat(w[0], &patterns) : "";
    int64_t days = -2;
    if (w.size() == 2) days = w[1] == "never" ? -1 : number_of(w[1]) >= 0 ? number_of(w[1]) : -2;
    if (w.size() != 2 || !why.empty() || days < -1) {
      throw ConverterExit{std::string("pomlisk: ") + kExpirySettings + " line " +
                              std::to_string(number) + ": '" + std::string(raw) +
                              "' is not 'wildmat days' (days: a number or never)" +
                              (why.empty() ? "" : ": " + why),
                          kExitFailure};
    }
    rules.push_back({std::string(w[0]), days});
  }
  if (c.files.file_size(kActive) < 0) {
    c.say(std::string("pomlisk: no ") + kActive + ": nothing to expire");
    return;
  }
  make_directories(c, kIncoming);
  const int64_t now = now_of(c);
  Spool spool;
  spool.active = read_active(c);
  std::vector<JobStep> steps, removals;
  std::vector<std::string> staged;
  bool active_changed = false;
  int64_t expired = 0;
  const std::vector<ActiveLine> lines = spool.active.lines;
  for (const ActiveLine& l : lines) {
    int64_t days = -1;
    for (const auto& [wildmat, d] : rules) {
      if (common::wildmat_match(wildmat, l.group)) days = d;
    }
    const int64_t low = l.low, high = l.high;
    GroupLists& g = spool.group(c, l.group);
    if (days >= 0) {
      const int64_t cutoff = now - days * 86400;
      std::vector<GroupLists::Entry> kept;
      for (GroupLists::Entry& e : g.entries) {
        if (e.filed >= 0 && e.filed < cutoff) {
          removals.push_back({JobStep::Kind::kRemove, g.dir + std::to_string(e.number), ""});
          ++expired;
        } else {
          kept.push_back(std::move(e));
        }
      }
      if (kept.size() != g.entries.size()) g.changed = true;
      g.entries = std::move(kept);
    }
    ActiveLine& line = *spool.active.find(l.group);
    set_low_mark(line, g);
    if (line.low != low || line.high != high) active_changed = true;
  }
  stage_group_lists(c, spool, now, &steps, &staged);
  if (active_changed) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "active", spool.active.text(), &staged), kActive});
  }
  steps.insert(steps.end(), removals.begin(), removals.end());
  commit(c, staged, steps);
  c.say("pomlisk: " + std::to_string(expired) + (expired == 1 ? " article" : " articles") +
        " expired");
}

}  // namespace converter
