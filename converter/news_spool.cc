// ns and ex: the news spool of news/ and data/ (layout in news_spool.h).
//
// Filing is undone or finished as a whole (converter/job.h). A batch is
// read an article at a time, and each article is written under its number
// with its overview line and filing time added to the ends of its groups'
// lists. Before a group's first article of the run, the job record names
// for every group the run has written to the high mark and the lists'
// sizes as the run found them: a run broken off from here on is undone by
// the next (the articles numbered above the marks go, the lists are cut
// back), and the batches, still there, are filed again from their start.
// Numbers are given in order from the mark, so these few lines per group
// cover any number of articles. Lists that need mending are mended into
// copies in news/.incoming/ instead, which go with it when the run is
// undone. The new active file and area index are staged there too; once
// the articles, the lists and their names are durable, a record that
// renames the staged files into place and removes the batches replaces
// the first one, and is carried out. So each article is filed once, and
// the active file never counts an article that is not there.
//
// Expiry goes through the groups one at a time and reads each one's lists
// a line at a time, writing the lists without the expired articles into
// news/.incoming/ as it goes. The articles expired are those from the
// front of the group up to the first one that stays, so one number per
// group names them all: one record renames the rewritten lists and the
// new active file into place, then removes each group's articles up to
// its number ("below"), a few lines per group however many articles go.

#include "converter/news_spool.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/newsgroups.h"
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
// An article is held whole up to this size; a larger one is copied a block
// at a time behind its header.
constexpr int64_t kWholeArticle = 1 << 20;
constexpr size_t kArticleBlock = 256 * 1024;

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

using common::decimal_number;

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
    const std::vector<std::string_view> w = common::words(line);
    if (w.size() < 3 || group_directory(std::string(w[0])).empty() || decimal_number(w[1]) < 0 ||
        decimal_number(w[2]) < 0) {
      if (!line.empty()) c.say(std::string("pomlisk: ") + kActive + ": '" + std::string(line) +
                               "' is no active line: dropped");
      continue;
    }
    ActiveLine& l = active.add(std::string(w[0]));
    l.high = decimal_number(w[1]);
    l.low = decimal_number(w[2]);
    if (w.size() > 3) l.flag = std::string(w[3]);
  }
  return active;
}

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

// The longest line of a group's list that is read as a line; the bytes of
// a longer one past this many are passed over.
constexpr size_t kLongestListLine = 1 << 20;
constexpr size_t kListBlock = 64 * 1024;

// Reads a list a block at a time and gives it a line at a time, so that
// what is held is a block and a line however long the list is. A missing
// file reads as empty.
class ListReader {
 public:
  ListReader(Converter& c, const std::string& name) : buffer_(kListBlock, '\0') {
    if (c.files.file_size(name) >= 0) file_ = c.files.open(name, common::Files::Mode::kRead);
  }
  // The next line (without its LF), with too_long set when it had more
  // than kLongestListLine bytes (line holds the first that many); false at
  // the end of the list, where tail() is what follows the last LF.
  bool next(std::string_view* line, bool* too_long) {
    if (given_) {
      carry_.clear();
      long_ = false;
      given_ = false;
    }
    for (;;) {
      if (at_ < end_) {
        const char* start = buffer_.data() + at_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - at_));
        if (lf != nullptr) {
          const size_t n = static_cast<size_t>(lf - start);
          at_ += n + 1;
          if (carry_.empty() && !long_) {
            *line = std::string_view(start, n);
            *too_long = false;
            return true;
          }
          append(start, n);
          *line = carry_;
          *too_long = long_;
          given_ = true;
          return true;
        }
        append(start, end_ - at_);
        at_ = end_;
      }
      if (file_ == nullptr) return false;
      const size_t got = file_->read(buffer_.data(), buffer_.size());
      if (got == 0) {
        file_->close();
        file_.reset();
        return false;
      }
      at_ = 0;
      end_ = got;
    }
  }
  std::string_view tail() const { return carry_; }

 private:
  void append(const char* data, size_t n) {
    const size_t room = kLongestListLine - carry_.size();
    if (n > room) long_ = true;
    carry_.append(data, std::min(n, room));
  }
  std::unique_ptr<common::File> file_;
  std::string buffer_;
  size_t at_ = 0, end_ = 0;  // the part of buffer_ not read yet
  std::string carry_;        // a line begun in an earlier block
  bool long_ = false;        // carry_ stands for a longer line
  bool given_ = false;       // carry_ was given as a line
};

// Reads a group's .filed ("number TAB seconds" per line, in number order)
// beside its overview: time_of(n) for the overview's numbers in order.
class FiledReader {
 public:
  FiledReader(Converter& c, const std::string& name) : list_(c, name) { advance(); }
  // The filing time of article n, -1 when no line gives it. The lines
  // before n's are passed over (a line out of number order gives no time).
  int64_t time_of(int64_t n) {
    int64_t time = -1;
    while (have_ && number_ <= n) {
      if (number_ == n) time = time_;  // of two lines for n, the later
      advance();
    }
    return time;
  }
  // The highest number of any line, after the list is read to its end.
  int64_t highest() {
    while (have_) advance();
    return highest_;
  }

 private:
  void advance() {
    std::string_view line;
    bool too_long;
    while ((have_ = list_.next(&line, &too_long))) {
      if (too_long) continue;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::vector<std::string_view> w = common::words(line);
      if (w.size() == 2 && decimal_number(w[0]) >= 0 && decimal_number(w[1]) >= 0) {
        number_ = decimal_number(w[0]);
        time_ = decimal_number(w[1]);
        highest_ = std::max(highest_, number_);
        return;
      }
    }
  }
  ListReader list_;
  bool have_ = false;
  int64_t number_ = 0, time_ = 0;  // the line read ahead
  int64_t highest_ = 0;
};

// What a pass over a group's lists found and left.
struct GroupPass {
  int64_t highest = 0;       // the highest number the lists know
  int64_t first_kept = 0;    // the lowest number the overview keeps; 0: none
  int64_t first_expired = 0, last_expired = 0;  // the numbers expired, from to; 0: none
  int64_t expired = 0;       // articles expired
  int64_t left = 0;          // articles past their time kept behind a later one
  bool changed = false;      // the lists were written anew into the paths below
  std::string overview_path, filed_path;  // in news/.incoming/
};

// One pass over a group's lists, read a line at a time and merged by
// number. A last line cut short, a line longer than kLongestListLine and
// lines that are no overview lines in number order are dropped, each with
// a line that says so unless quiet (the article file stays; its number is
// not given again). The articles filed before cutoff go from the front of
// the group up to the first one that stays (one whose filing time is not
// known counts as filed now): numbers are given in filing order, and one
// filed out of that order keeps those behind it. When anything is dropped
// or expired (or always, with mend), the lists without them are written
// into copies in news/.incoming/, an article without a filing time getting
// now. kept(line) is called for each overview line that stays.
GroupPass pass_group(Converter& c, const std::string& dir, int64_t cutoff, int64_t now, bool mend,
                     bool quiet, std::vector<std::string>* staged,
                     const std::function<void(std::string_view)>& kept) {
  GroupPass g;
  const std::string overview_name = dir + kOverview;
  auto say = [&](const std::string& line) {
    if (!quiet) c.say(line);
  };
  std::unique_ptr<common::File> overview_out, filed_out;
  // Kept lines passed before the lists were seen to change: they are not
  // in the copies, which a second pass writes from the start.
  bool again = false;
  int64_t passed = 0;
  auto change = [&] {
    if (g.changed) return;
    g.changed = true;
    if (passed > 0) {
      again = true;
      return;
    }
    const std::string n = std::to_string(staged->size());
    g.overview_path = kIncoming + ("overview." + n);
    g.filed_path = kIncoming + ("filed." + n);
    // news/.incoming/ is emptied at the start of every run (finish_job).
    overview_out = c.files.open(g.overview_path, common::Files::Mode::kCreateNew);
    staged->push_back(g.overview_path);
    filed_out = c.files.open(g.filed_path, common::Files::Mode::kCreateNew);
    staged->push_back(g.filed_path);
  };
  if (mend) change();
  // A last line cut short is told of before the lines read on the way.
  bool cut_short = false;
  if (const int64_t size = c.files.file_size(overview_name); size > 0) {
    std::unique_ptr<common::File> file = c.files.open(overview_name, common::Files::Mode::kRead);
    file->seek(size - 1);
    char last = 0;
    cut_short = file->read(&last, 1) == 1 && last != '\n';
    file->close();
  }
  if (cut_short) {
    say("pomlisk: " + overview_name + " ends in a line cut short: the line is dropped");
    change();
  }
  ListReader overview(c, overview_name);
  FiledReader filed(c, dir + kFiled);
  int64_t previous = 0;
  bool expiring = cutoff >= 0;
  std::string out;
  std::string_view line;
  for (bool too_long; overview.next(&line, &too_long);) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const int64_t number = decimal_number(field(line, 1));
    if (too_long || number <= previous || line.find('\t') == std::string_view::npos) {
      g.highest = std::max(g.highest, number);
      say("pomlisk: " + overview_name + ": '" + common::visible(line.substr(0, 40)) +
          (too_long ? "...' is longer than " + std::to_string(kLongestListLine) + " bytes: dropped"
                    : "' is no overview line in number order: dropped"));
      change();
      continue;
    }
    previous = number;
    g.highest = std::max(g.highest, number);
    const int64_t time = filed.time_of(number);
    if (time >= 0 && time < cutoff) {
      if (expiring) {
        change();
        if (g.first_expired == 0) g.first_expired = number;
        g.last_expired = number;
        ++g.expired;
        continue;
      }
      ++g.left;
    } else {
      expiring = false;
    }
    if (g.first_kept == 0) g.first_kept = number;
    if (kept) kept(line);
    if (overview_out == nullptr) {
      ++passed;
      continue;
    }
    out.assign(line);
    out += '\n';
    overview_out->write(out);
    out = std::to_string(number) + "\t" + std::to_string(time < 0 ? now : time) + "\n";
    filed_out->write(out);
  }
  if (cut_short) {
    g.highest = std::max<int64_t>(g.highest, decimal_number(field(overview.tail(), 1)));
  }
  g.highest = std::max(g.highest, filed.highest());
  if (overview_out != nullptr) {
    overview_out->close();
    filed_out->close();
  }
  if (again) {
    return pass_group(c, dir, cutoff, now, /*mend=*/true, /*quiet=*/true, staged, nullptr);
  }
  return g;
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

// Appends the article to out with its Xref lines replaced by xref, at the
// header's end.
void with_xref(std::string_view article, const Header& h, const std::string& xref,
               std::string* out) {
  const size_t start = out->size();
  size_t at = 0;
  bool skipping = false;
  while (at < h.end) {
    size_t lf = article.find('\n', at);
    const size_t next = lf == std::string_view::npos || lf >= h.end ? h.end : lf + 1;
    std::string_view line = article.substr(at, next - at);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) skipping = common::starts_with_nocase(line, "xref:");
    if (!skipping) *out += line;
    at = next;
  }
  if (out->size() > start && out->back() != '\n') *out += h.newline;
  *out += "Xref: ";
  *out += xref;
  *out += h.newline;
  *out += article.substr(h.end);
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

// The group whose directory is there under news/ in another spelling
// (news/Comp/test/ for comp.test, or news/Comp/ for comp.misc), named by
// that spelling; "" when none is. The file layer would file group's
// articles there, where the newsreader does not look for them.
std::string spelled_otherwise(Converter& c, const std::string& group) {
  std::string dir = group_directory(group);
  dir.pop_back();
  std::string there = c.files.spelling(dir);
  while (!there.empty() && there.back() == '/') there.pop_back();
  const size_t root = std::strlen(kNewsRoot);
  if (there.size() != dir.size() || there.compare(root, std::string::npos, dir, root) == 0) {
    return "";
  }
  std::string other = there.substr(root);
  std::replace(other.begin(), other.end(), '/', '.');
  return other;
}

// One batch that spool/active lists.
struct Batch {
  std::string path;   // spool/n0001.msg
  std::string group;  // the group it was fetched from
  std::string area_line;  // its line of the area index
};

// Reads an rnews batch one article at a time: a "#! rnews <count>" line,
// then count bytes, through the file's own buffer, so that what is held
// does not grow with the batch.
class BatchReader {
 public:
  BatchReader(Converter& c, const std::string& path)
      : path_(path), file_(c.files.open(path, common::Files::Mode::kRead)), size_(file_->size()) {}
  static constexpr int64_t kEnd = -1;
  static constexpr int64_t kBroken = -2;
  // Moves to the next article and returns its byte count; kEnd at the end
  // of the batch, kBroken when the framing is broken (no "#! rnews" line,
  // or a count that runs past the end).
  int64_t next() {
    if (left_ > 0) file_->seek(at_ += left_);
    left_ = 0;
    if (at_ >= size_) return kEnd;
    // A count line is short: blanks around three words.
    char line[kMaxCountLine];
    const size_t got = file_->read(line, sizeof line);
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', got));
    if (lf == nullptr) return kBroken;
    std::string_view text(line, static_cast<size_t>(lf - line));
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::vector<std::string_view> w = common::words(text);
    if (w.size() != 3 || w[0] != "#!" || w[1] != "rnews") return kBroken;
    const int64_t count = decimal_number(w[2]);
    at_ += lf - line + 1;
    if (count < 0 || count > size_ - at_) return kBroken;
    file_->seek(at_);
    left_ = count;
    return count;
  }
  // Reads up to n bytes more of the article; 0 once it is all read.
  size_t read(char* data, size_t n) {
    size_t done = 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    while (done < n) {
      const size_t got = file_->read(data + done, n - done);
      if (got == 0) {
        throw common::IoError(path_, "ends before its count (it changed while being read)");
      }
      done += got;
    }
    at_ += static_cast<int64_t>(done);
    left_ -= static_cast<int64_t>(done);
    return done;
  }
  void close() { file_->close(); }

 private:
  static constexpr size_t kMaxCountLine = 256;
  std::string path_;
  std::unique_ptr<common::File> file_;
  int64_t size_;
  int64_t at_ = 0;    // where the file stands
  int64_t left_ = 0;  // bytes of the current article not yet read
};

// True when the batch is framed whole, article after article to its end.
bool batch_is_whole(Converter& c, const std::string& path) {
  BatchReader reader(c, path);
  int64_t count;
  while ((count = reader.next()) >= 0) {
  }
  reader.close();
  return count == BatchReader::kEnd;
}

// Message-IDs as 64-bit hashes in one open-addressed table: 8 bytes per
// ID, and as much again kept free.
class IdHashes {
 public:
  bool contains(std::string_view id) const {
    if (slots_.empty()) return false;
    const uint64_t h = hash_of(id);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(std::string_view id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (put(hash_of(id))) ++count_;
  }

 private:
  static uint64_t hash_of(std::string_view id) {
    const uint64_t h = std::hash<std::string_view>{}(id);
    return h == 0 ? 1 : h;
  }
  bool put(uint64_t h) {
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return false;
      if (slots_[i] == 0) {
        slots_[i] = h;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
    for (uint64_t h : old) {
      if (h != 0) put(h);
    }
  }
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// Calls line(text) for each line of the file (without its LF), reading it
// a block at a time; false when the last line has no LF or a line is
// longer than kLongestListLine (passed over: the lists need mending).
template <typename Line>
bool each_line(Converter& c, const std::string& name, Line line) {
  std::unique_ptr<common::File> file = c.files.open(name, common::Files::Mode::kRead);
  std::string buffer;
  std::string carry;
  bool too_long = false, skipping = false;
  buffer.resize(64 * 1024);
  for (size_t got; (got = file->read(buffer.data(), buffer.size())) > 0;) {
    std::string_view block(buffer.data(), got);
    size_t at = 0;
    for (size_t lf; (lf = block.find('\n', at)) != std::string_view::npos; at = lf + 1) {
      if (skipping) {
        skipping = false;
      } else if (carry.empty()) {
        line(block.substr(at, lf - at));
      } else {
        carry += block.substr(at, lf - at);
        line(std::string_view(carry));
        carry.clear();
      }
    }
    if (!skipping) carry += block.substr(at);
    if (carry.size() > kLongestListLine) {
      carry.clear();
      too_long = skipping = true;
    }
  }
  file->close();
  return carry.empty() && !skipping && !too_long;
}

// One group of a filing run: what it held when the run found it, and its
// lists open for the lines this run adds.
struct GroupFiling {
  std::string dir;        // news/comp/lang/c/
  IdHashes ids;           // the Message-IDs of its overview and of this run
  int64_t lowest = 0;     // the first number of its overview; 0: none
  int64_t committed = 0;  // the high mark as the run found it: higher numbers are the run's
  // The lists the run appends to: the group's own, or, when they needed
  // mending, mended copies staged in news/.incoming/ that take their
  // places at the end.
  std::string overview_path, filed_path;
  bool staged = false;
  int64_t overview_size = 0, filed_size = 0;  // the own lists' sizes as found
  std::unique_ptr<common::File> overview, filed;  // open from the first article on
  bool recorded = false;  // in the record that undoes a run broken off
  int64_t first = 0, count = 0;  // the numbers this run gave
};

// The run's state while it files: the active file and the groups it met.
struct Filer {
  Converter& c;
  int64_t now;
  ActiveFile active;
  std::map<std::string, GroupFiling> groups;
  std::vector<std::string> staged;  // in news/.incoming/, to be synced

  // The group, read when the run first meets it.
  GroupFiling& group(const std::string& name) {
    auto it = groups.find(name);
    if (it != groups.end()) return it->second;
    GroupFiling& g = groups[name];
    g.dir = group_directory(name);
    g.overview_path = g.dir + kOverview;
    g.filed_path = g.dir + kFiled;
    const int64_t highest = read_lists(name, g);
    ActiveLine& line = active.add(name);
    // A number the lists know is never given again, even when the active
    // file was lost or is behind.
    line.high = std::max(line.high, highest);
    g.committed = line.high;
    return g;
  }

  // Reads a group's lists line by line for their Message-IDs and highest
  // number. Lists that need mending (pass_group) are mended into staged
  // copies, which the run appends to instead.
  int64_t read_lists(const std::string& name, GroupFiling& g) {
    int64_t highest = 0;
    bool sound = true;
    g.overview_size = c.files.file_size(g.overview_path);
    g.filed_size = c.files.file_size(g.filed_path);
    if (g.overview_size > 0) {
      int64_t previous = 0;
      const bool ends_whole = each_line(c, g.overview_path, [&](std::string_view line) {
        const size_t tab = line.find('\t');
        const int64_t number = tab == std::string_view::npos ? -1 : decimal_number(line.substr(0, tab));
        if (number <= previous) {
          sound = false;
          return;
        }
        previous = number;
        if (g.lowest == 0) g.lowest = number;
        const std::string id = field(line, 5);
        if (!id.empty()) g.ids.insert(id);
      });
      sound = sound && ends_whole;
      highest = previous;
    }
    if (!sound) {
      g = GroupFiling{};
      g.dir = group_directory(name);
      g.staged = true;
      const GroupPass mended =
          pass_group(c, g.dir, -1, now, /*mend=*/true, /*quiet=*/false, &staged,
                     [&](std::string_view line) {
                       const std::string id = field(line, 5);
                       if (!id.empty()) g.ids.insert(id);
                     });
      g.lowest = mended.first_kept;
      g.overview_path = mended.overview_path;
      g.filed_path = mended.filed_path;
      return mended.highest;
    }
    if (g.filed_size > 0) {
      each_line(c, g.filed_path, [&](std::string_view line) {
        const std::vector<std::string_view> w = common::words(line);
        if (w.size() == 2 && decimal_number(w[0]) >= 0 && decimal_number(w[1]) >= 0) {
          highest = std::max(highest, decimal_number(w[0]));
        }
      });
    }
    return highest;
  }

  // Before an article of the group: its lists, open at their ends (and
  // before its first one, its directory).
  void open_lists(GroupFiling& g) {
    if (g.overview != nullptr) return;
    if (!g.recorded) make_directories(c, g.dir);
    auto open = [&](const std::string& path, int64_t* size) {
      if (*size >= 0) {
        std::unique_ptr<common::File> file = c.files.open(path, common::Files::Mode::kAppend);
        *size = file->position();
        return file;
      }
      *size = 0;
      return c.files.open(path, common::Files::Mode::kCreateNew);
    };
    if (g.staged || g.recorded) {
      int64_t size = 0;
      g.overview = open(g.overview_path, &size);
      g.filed = open(g.filed_path, &size);
    } else {
      g.overview = open(g.overview_path, &g.overview_size);
      g.filed = open(g.filed_path, &g.filed_size);
    }
  }

  // Each batch's lists are closed at its end, so that only those of the
  // groups of one batch are open (and hold a buffer) at a time.
  void close_lists() {
    for (auto& [name, g] : groups) {
      if (g.overview == nullptr) continue;
      g.overview->close();
      g.filed->close();
      g.overview.reset();
      g.filed.reset();
    }
  }

  // The record that undoes the run so far: every article numbered above a
  // group's mark as the run found it goes, and its own lists are cut back
  // to their sizes then (staged copies go with news/.incoming/).
  std::vector<JobStep> undoing() const {
    std::vector<JobStep> steps;
    for (const auto& [name, g] : groups) {
      if (!g.recorded) continue;
      steps.push_back({JobStep::Kind::kRemoveAbove, g.dir, "", g.committed});
      if (!g.staged) {
        steps.push_back({JobStep::Kind::kTruncate, g.overview_path, "", g.overview_size});
        steps.push_back({JobStep::Kind::kTruncate, g.filed_path, "", g.filed_size});
      }
    }
    return steps;
  }
};

// The number of LFs in text.
int64_t line_ends(std::string_view text) {
  int64_t lines = 0;
  const char* const end = text.data() + text.size();
  for (const char* at = text.data();
       (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr; ++at) {
    ++lines;
  }
  return lines;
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

  Filer filer{c, now, read_active(c), {}, {}};
  bool active_changed = c.files.file_size(kActive) < 0;
  Spellings spellings;
  for (const ActiveLine& l : filer.active.lines) spellings.clash(l.group);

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
    std::string other = spellings.clash(f[1]);
    if (other.empty()) other = spelled_otherwise(c, f[1]);
    if (!other.empty()) {
      c.say("pomlisk: " + path + ": the group '" + common::visible(f[1]) +
            "' differs only in case from '" + common::visible(other) +
            "', whose directory its articles would share: the batch stays");
      c.failed = true;
      kept_areas += std::string(line) + "\n";
      continue;
    }
    batches.push_back({path, f[1], std::string(line)});
    areas_changed = true;
  }

  // The groups an article is filed in besides its batch's own.
  std::set<std::string> subscribed;
  for (const ActiveLine& l : filer.active.lines) subscribed.insert(l.group);
  for (const Batch& b : batches) subscribed.insert(b.group);

  std::vector<JobStep> steps;
  std::vector<JobStep> removals;
  // Every article written, made durable in one step before the lists take
  // their places and the batches go.
  std::unique_ptr<common::Files::SyncList> written = c.files.start_sync();
  // The article, or its first kWholeArticle bytes: the rest is copied a
  // block at a time.
  std::string article;
  std::string text;
  std::string block;
  for (const Batch& batch : batches) {
    if (!batch_is_whole(c, batch.path)) {
      c.say("pomlisk: " + batch.path +
            " is not a whole rnews batch (a '#! rnews' line is missing or a count runs past "
            "its end): it stays");
      c.failed = true;
      kept_areas += batch.area_line + "\n";  // its line stays in the area index
      continue;
    }
    BatchReader reader(c, batch.path);
    int skipped = 0;
    size_t i = 0;
    for (int64_t count; (count = reader.next()) >= 0;) {
      ++i;
      article.resize(static_cast<size_t>(std::min<int64_t>(count, kWholeArticle)));
      reader.read(article.data(), article.size());
      Header h = parse_header(article);
      // A header longer than that is read to its end.
      while (h.body == article.size() && static_cast<int64_t>(article.size()) < count) {
        const size_t had = article.size();
        article.resize(static_cast<size_t>(std::min<int64_t>(count, 2 * had)));
        reader.read(article.data() + had, article.size() - had);
        h = parse_header(article);
      }
      const std::string id = h.value("message-id");
      std::vector<std::string> targets = {batch.group};
      bool listed = false;
      for (const std::string& g : common::newsgroup_names(h.value("newsgroups"))) {
        if (g == batch.group) listed = true;
        if (subscribed.count(g) != 0 && !group_directory(g).empty() &&
            std::find(targets.begin(), targets.end(), g) == targets.end()) {
          targets.push_back(g);
        }
      }
      // A group that has the article already gets it once only.
      std::vector<GroupFiling*> fresh;
      std::vector<std::string> fresh_names;
      for (const std::string& g : targets) {
        GroupFiling& group = filer.group(g);
        if (id.empty() || !group.ids.contains(id)) {
          fresh.push_back(&group);
          fresh_names.push_back(g);
        }
      }
      if (fresh.empty()) {
        ++skipped;
        continue;
      }
      const std::string where = batch.path + ": article " + std::to_string(i);
      if (id.empty()) c.say("pomlisk: " + where + " has no Message-ID: filed all the same");
      if (!listed) {
        c.say("pomlisk: " + where + " does not name " + batch.group +
              " in its Newsgroups header: filed there, where it was fetched");
      }
      // Before a group's first article takes its number: the record that
      // undoes the run again, for a run broken off before the active file
      // is in place.
      bool unrecorded = false;
      for (GroupFiling* g : fresh) {
        filer.open_lists(*g);
        unrecorded = unrecorded || !g->recorded;
        g->recorded = true;
      }
      if (unrecorded) write_job(c, filer.undoing());
      std::string xref = kXrefHost;
      std::vector<int64_t> numbers;
      for (size_t k = 0; k < fresh.size(); ++k) {
        const int64_t number = ++filer.active.find(fresh_names[k])->high;
        numbers.push_back(number);
        xref += " " + fresh_names[k] + ":" + std::to_string(number);
        if (fresh[k]->count++ == 0) fresh[k]->first = number;
        active_changed = true;
      }
      // The body is the article's own: the Xref line goes into the header.
      text.clear();
      with_xref(article, h, xref, &text);
      const std::string first = fresh[0]->dir + std::to_string(numbers[0]);
      int64_t lines = line_ends(std::string_view(article).substr(std::min(h.body, article.size())));
      bool body = h.body < article.size();
      char last = article.empty() ? 0 : article.back();
      {
        std::unique_ptr<common::File> file = c.files.open(first, common::Files::Mode::kCreateNew);
        file->write(text);
        if (static_cast<int64_t>(article.size()) < count) {
          block.resize(kArticleBlock);
          for (size_t n; (n = reader.read(block.data(), block.size())) > 0;) {
            const std::string_view piece(block.data(), n);
            lines += line_ends(piece);
            last = piece.back();
            body = true;
            file->write(piece);
          }
        }
        file->close();
      }
      if (body && last != '\n') ++lines;
      const int64_t text_size =
          static_cast<int64_t>(text.size()) + count - static_cast<int64_t>(article.size());
      written->add(first);
      const std::string tail = "\t" + overview_field(h.value("subject")) + "\t" +
                               overview_field(h.value("from")) + "\t" +
                               overview_field(h.value("date")) + "\t" + overview_field(id) +
                               "\t" + overview_field(h.value("references")) + "\t" +
                               std::to_string(text_size) + "\t" + std::to_string(lines) +
                               "\tXref: " + xref + "\n";
      const std::string filed = "\t" + std::to_string(now) + "\n";
      for (size_t k = 0; k < fresh.size(); ++k) {
        GroupFiling& group = *fresh[k];
        const std::string number = std::to_string(numbers[k]);
        if (k > 0) c.files.link(first, group.dir + number);
        group.overview->write(number + tail);
        group.filed->write(number + filed);
        if (!id.empty()) group.ids.insert(id);
      }
    }
    reader.close();
    filer.close_lists();
    if (skipped > 0) {
      c.say("pomlisk: " + batch.path + ": " + std::to_string(skipped) +
            (skipped == 1 ? " article is" : " articles are") +
            " in the spool already: not filed again");
    }
    removals.push_back({JobStep::Kind::kRemove, batch.path, ""});
  }
  // New groups of the fetcher's last query: listed with the time they were
  // first seen, and made known in the active file.
  std::string times = read_if_there(c, kActiveTimes);
  bool times_changed = false;
  {
    std::set<std::string> known;
    for (std::string_view line : lines_of(times)) {
      const std::vector<std::string_view> w = common::words(line);
      if (!w.empty()) known.insert(std::string(w[0]));
    }
    const std::string new_groups = read_if_there(c, kNewGroups);
    for (std::string_view line : lines_of(new_groups)) {
      const std::vector<std::string_view> w = common::words(line);
      if (w.empty()) continue;
      const std::string g(w[0]);
      if (known.count(g) != 0) continue;
      if (group_directory(g).empty()) {
        c.say(std::string("pomlisk: ") + kNewGroups + ": the new group '" + common::visible(g) +
              "' cannot be a directory of the spool: left out");
        continue;
      }
      std::string other = spellings.clash(g);
      if (other.empty()) other = spelled_otherwise(c, g);
      if (!other.empty()) {
        c.say(std::string("pomlisk: ") + kNewGroups + ": the new group '" + common::visible(g) +
              "' differs only in case from '" + common::visible(other) + "': left out");
        continue;
      }
      known.insert(g);
      times += g + " " + std::to_string(now) + " tavrin\n";
      times_changed = true;
      if (filer.active.find(g) == nullptr) {
        filer.group(g);
        active_changed = true;
      }
    }
  }

  // The lists written to, to be synced (mended copies take their places),
  // and the low marks: the lowest number there is, or high + 1 for an
  // empty group.
  std::vector<std::string> directories;
  for (auto& [name, g] : filer.groups) {
    ActiveLine& line = *filer.active.find(name);
    line.low = g.lowest > 0 ? g.lowest : g.count > 0 ? g.first : line.high + 1;
    if (g.recorded && !g.staged) {
      written->add(g.overview_path);
      written->add(g.filed_path);
    }
    if (g.count > 0) directories.push_back(g.dir);
    if (g.staged) {
      steps.push_back({JobStep::Kind::kRename, g.overview_path, g.dir + kOverview});
      steps.push_back({JobStep::Kind::kRename, g.filed_path, g.dir + kFiled});
    }
  }
  std::vector<std::string>& staged = filer.staged;
  if (active_changed) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "active", filer.active.text(), &staged), kActive});
  }
  if (times_changed) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "active.times", times, &staged), kActiveTimes});
  }
  if (c.files.file_size(kNewsgroups) < 0) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "newsgroups", "", &staged), kNewsgroups});
  }
  if (areas_changed) {
    if (kept_areas.empty()) {
      removals.push_back({JobStep::Kind::kRemove, kAreaIndex, ""});
    } else {
      steps.push_back({JobStep::Kind::kRename, stage(c, "areas", kept_areas, &staged), kAreaIndex});
    }
  }
  steps.insert(steps.end(), removals.begin(), removals.end());
  // The articles, the lines added to the lists and the names durable, then
  // the record that puts the staged lists in place and takes the batches
  // away replaces the one that would undo the run.
  for (const std::string& name : staged) written->add(name);
  written->finish();
  for (const std::string& dir : directories) c.files.sync_directory(dir);
  if (!steps.empty()) commit_job(c, steps);
  for (const auto& [name, g] : filer.groups) {
    if (g.count == 0) continue;
    c.say("pomlisk: " + name + ": " + std::to_string(g.count) +
          (g.count == 1 ? " article" : " articles") + " filed (" + std::to_string(g.first) +
          "-" + std::to_string(g.first + g.count - 1) + ")");
  }
  if (batches.empty()) c.say("pomlisk: no batch in spool/active to file");
}

void expire_news_spool(Converter& c) {
  // The settings: "wildmat days" per line ("never" keeps); the last line
  // whose wildmat matches a group decides; no line: kept.
  std::vector<std::pair<std::vector<std::pair<bool, std::string>>, int64_t>> rules;
  int number = 0;
  const std::string settings = read_if_there(c, kExpirySettings);
  for (std::string_view raw : lines_of(settings)) {
    ++number;
    std::string_view line = raw.substr(0, raw.find('#'));
    const std::vector<std::string_view> w = common::words(line);
    if (w.empty()) continue;
    std::vector<std::pair<bool, std::string>> patterns;
    const std::string why = w.size() == 2 ? common::split_wildmat(w[0], &patterns) : "";
    int64_t days = -2;
    if (w.size() == 2 && w[1] == "never") days = -1;
    if (w.size() == 2 && decimal_number(w[1]) >= 0) days = decimal_number(w[1]);
    if (w.size() != 2 || !why.empty() || days < -1) {
      throw ConverterExit{std::string("pomlisk: ") + kExpirySettings + " line " +
                              std::to_string(number) + ": '" + std::string(raw) +
                              "' is not 'wildmat days' (days: a number or never)" +
                              (why.empty() ? "" : ": " + why),
                          kExitFailure};
    }
    rules.push_back({std::move(patterns), days});
  }
  if (c.files.file_size(kActive) < 0) {
    c.say(std::string("pomlisk: no ") + kActive + ": nothing to expire");
    return;
  }
  make_directories(c, kIncoming);
  const int64_t now = now_of(c);
  ActiveFile active = read_active(c);
  // Group by group, a line at a time: the new lists are written into
  // news/.incoming/ as the old ones are read. The record names for each
  // group that changed its two lists and the number up to which its
  // articles go, so that it does not grow with the articles.
  std::vector<JobStep> steps, removals;
  std::vector<std::string> staged;
  bool active_changed = false;
  int64_t expired = 0;
  for (ActiveLine& line : active.lines) {
    int64_t days = -1;
    for (const auto& [patterns, d] : rules) {
      if (common::wildmat_match(patterns, line.group)) days = d;
    }
    const std::string dir = group_directory(line.group);
    const GroupPass g = pass_group(c, dir, days >= 0 ? now - days * 86400 : -1, now,
                                   /*mend=*/false, /*quiet=*/false, &staged, nullptr);
    const int64_t low = line.low, high = line.high;
    // A number the lists know is never given again, even when the active
    // file was lost or is behind.
    line.high = std::max(line.high, g.highest);
    // The low mark: the lowest number there is, or high + 1 for an empty
    // group.
    line.low = g.first_kept > 0 ? g.first_kept : line.high + 1;
    if (line.low != low || line.high != high) active_changed = true;
    if (g.changed) {
      steps.push_back({JobStep::Kind::kRename, g.overview_path, dir + kOverview});
      steps.push_back({JobStep::Kind::kRename, g.filed_path, dir + kFiled});
    }
    if (g.last_expired > 0) {
      removals.push_back({JobStep::Kind::kRemoveBelow, dir, "", g.last_expired, g.first_expired});
    }
    expired += g.expired;
    if (g.left > 0) {
      c.say("pomlisk: " + line.group + ": " + std::to_string(g.left) +
            (g.left == 1 ? " article past its time" : " articles past their time") +
            " kept behind article " + std::to_string(g.first_kept) +
            ", which stays (a group's articles go in number order)");
    }
  }
  if (active_changed) {
    steps.push_back({JobStep::Kind::kRename, stage(c, "active", active.text(), &staged), kActive});
  }
  // The lists and the marks in place, then the articles go.
  steps.insert(steps.end(), removals.begin(), removals.end());
  commit(c, staged, steps);
  c.say("pomlisk: " + std::to_string(expired) + (expired == 1 ? " article" : " articles") +
        " expired");
}

}  // namespace converter
