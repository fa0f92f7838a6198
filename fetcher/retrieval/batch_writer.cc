#include "fetcher/retrieval/batch_writer.h"

#include <algorithm>
#include <vector>

#include <cmath>
#include <cstdint>
#include <memory>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "common/wait_hook.h"
#include "fetcher/link/exchange.h"
#include "fetcher/lookup_posting/local_spool.h"
#include "fetcher/retrieval/dupes.h"
#include "fetcher/retrieval/remembered_ids.h"

namespace fetcher {

namespace {

using common::Files;

constexpr const char* kSpool = "spool/";
constexpr const char* kAreaIndex = "spool/active";
constexpr const char* kNewsgroupsHeader = "Newsgroups: ";
constexpr int kStatusWidth = 80;
// The highest article number of the local news spool.
constexpr int64_t kHighestArticle = 2147483647;
// Where an article of the local news spool is received, in its directory.
constexpr const char* kSpoolArticleTemporary = "article.$$$";
// ticks_since_midnight runs from 0 up to this at the next midnight.
constexpr int64_t kTicksPerDay = 86400LL * 1000 * 182 / 10000;

static_assert(sizeof("#! rnews ") - 1 + 10 < kBatchHeaderSize,
              "any 32-bit byte count fits the header line");

// The header line for an article of count bytes.
std::string batch_header(int64_t count) {
  std::string header(kBatchHeaderSize, ' ');
  std::string text = "#! rnews " + std::to_string(count);
  header.replace(0, text.size(), text);
  header[kBatchHeaderSize - 1] = '\n';
  return header;
}

// The last two digits of value, as two characters.
std::string two_digits(int64_t value) {
  std::string text = std::to_string(100 + value);
  return text.substr(text.size() - 2);
}

// Cuts the file back to size after a failed article. The handle may be
// closed already (close() itself may have failed), so when cutting
// through it fails, it is let go (its destructor writes out what it still
// holds) and the file is cut through a handle of its own. Nothing is
// thrown: the failure that got us here is the one to report.
void cut_back(Files& files, const std::string& name, std::unique_ptr<common::File>& file,
              int64_t size) {
  try {
    file->truncate(size);
    file->close();
    return;
  } catch (const common::IoError&) {
  }
  file.reset();
  try {
    std::unique_ptr<common::File> again = files.open(name, Files::Mode::kUpdate);
    again->truncate(size);
    again->close();
  } catch (const common::IoError&) {
    // The batch keeps its unfinished article behind a header of blanks,
    // which cut_to_whole_articles recognises.
  }
}

// True for a "Message-ID:" header line (the field name in any case, a
// value behind it); *id gets the value without surrounding blanks.
bool message_id_line(std::string_view line, std::string* id) {
  constexpr std::string_view kField = "Message-ID:";
  if (line.size() <= kField.size() || !common::starts_with_nocase(line, kField)) return false;
  *id = common::trim(std::string(line.substr(kField.size())));
  return true;
}

// Receives the article's lines up to the "." line and writes each with
// line_end; returns the byte count. A line longer than the receive buffer
// arrives in pieces: the pieces are written one after another and the
// line gets one line end, and the "." test, dot removal and the header
// rules look only at the start of a real line.
int64_t receive_lines(Session& s, common::File& file, const std::string& line_end,
                      const std::string& override_group, std::string* message_id = nullptr) {
  bool in_header = !override_group.empty();
  bool in_head = true;  // the article's header, for its Message-ID
  bool at_line_start = true;
  bool strip_blanks = false;  // the old groups of an overridden line follow
  int64_t count = 0;
  std::string piece;
  std::string out;
  for (;;) {
    read_reply(s, piece);
    const bool cut = line_cut(s);
    std::string_view text = piece;
    out.clear();
    if (at_line_start) {
      if (!cut && text == ".") break;
      if (text.starts_with("..")) text.remove_prefix(1);
      if (in_head && !cut && text.empty()) {
        in_head = false;
      } else if (in_head && message_id != nullptr && message_id->empty()) {
        message_id_line(text, message_id);
      }
      if (in_header) {
        if (!cut && text.empty()) {
          in_header = false;
        } else if (text.starts_with(kNewsgroupsHeader)) {
          out = kNewsgroupsHeader + override_group + ",";
          text.remove_prefix(sizeof("Newsgroups: ") - 1);
          strip_blanks = true;
          in_header = false;  // the first such line only
        }
      }
    }
    if (strip_blanks) {
      size_t start = text.find_first_not_of(' ');
      text.remove_prefix(start == std::string_view::npos ? text.size() : start);
      // A run of blanks may go on in the next piece of the line.
      strip_blanks = cut && text.empty();
    }
    out += text;
    if (!cut) out += line_end;
    file.write(out);
    count += static_cast<int64_t>(out.size());
    at_line_start = !cut;
    if (!cut && s.screen.redraw_due(s.platform.clock.monotonic_millis())) {
      s.screen.print_at_column(1, std::to_string(count));
      s.screen.next_zone();
    }
  }
  if (s.screen.smart()) {
    s.screen.print_at_column(1, std::to_string(count));
    s.screen.next_zone();
  }
  return count;
}

void redraw_status_line(Session& s) {
  const RunCounters& c = s.counters;
  // A run shorter than a second has no rate yet: it is taken per second.
  int32_t seconds = c.elapsed_seconds > 0 ? c.elapsed_seconds : 1;
  std::string text = "Onl:" + online_clock(s) + " (" + s.settings.my_ip + ")" +
                     " Art.:" + std::to_string(c.articles_total) + "/" +
                     std::to_string(c.remaining_count) +
                     " Bytes:" + std::to_string(c.bytes_total) +
                     " Time:" + std::to_string(c.elapsed_seconds) + " (" +
                     std::to_string(c.bytes_total / seconds) + "/sec)";
  text.resize(kStatusWidth, ' ');
  s.screen.draw_status(text);
}

// The local news spool: the article goes into the file numbered one above
// the destination's, in the same directory, with CR LF line ends. It is
// received into a temporary file that takes the article's name once it is
// whole, so a run that ends inside the article leaves neither half an
// article nor a group pointer that counts it. Advances the destination and
// the bookkeeping for the group pointer file; returns the byte count.
int64_t write_spool_article(Session& s, std::string& destination,
                            const std::string& override_group) {
  Files& files = s.platform.files;
  const size_t separator = destination.find_last_of("\\/");
  int64_t last = -1;
  if (separator != std::string::npos && separator > 0) {
    const std::string digits = destination.substr(separator + 1);
    last = digits.empty() ? -1 : 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || last >= kHighestArticle) {
        last = -1;
        break;
      }
      last = last * 10 + (c - '0');
    }
  }
  if (last < 0 || last >= kHighestArticle) {
    error_exit(s, Reason::kParameterError,
               "not an article file of the local news spool: '" + destination + "'");
  }
  const std::string directory = destination.substr(0, separator + 1);
  const std::string number = std::to_string(last + 1);
  const std::string name = directory + number;
  const std::string temporary = directory + kSpoolArticleTemporary;
  std::unique_ptr<common::File> file = files.open(temporary, Files::Mode::kWrite);
  int64_t count = 0;
  std::string message_id;
  try {
    count = receive_lines(s, *file, "\r\n", override_group, &message_id);
    file->sync();
    file->close();
    // The record names the article before it takes its name: a run that
    // ends in between leaves an entry whose file does not hold the
    // article, which the next run passes over (read_stored_record), and
    // never an article that no entry names.
    if (!message_id.empty()) {
      std::unique_ptr<common::File> record = files.open(kStoredRecord, Files::Mode::kAppend);
      record->write(message_id + "\t" + name + "\n");
      record->close();
    }
    files.replace(temporary, name);
    s.unsynced_directories.insert(common::directory_of(name));
  } catch (...) {
    file.reset();
    try {
      files.remove(temporary);
    } catch (const common::IoError&) {
    }
    throw;
  }
  remember_stored(s, message_id);
  destination = name;
  s.spool_group_directory = directory;
  s.spool_article_number = number;
  return count;
}

}  // namespace

std::string online_clock(Session& s) {
  int64_t ticks = common::ticks_since_midnight(s.platform.clock) -
                  static_cast<int64_t>(s.settings.online_since_ticks);
  // Both values are times of day: a negative difference means that
  // midnight has passed since going online (or, for a "$tick=" that lies
  // ahead, that it is meant as yesterday).
  ticks = (ticks % kTicksPerDay + kTicksPerDay) % kTicksPerDay;
  auto seconds = static_cast<int64_t>(std::nearbyint(static_cast<double>(ticks) / 18.2));
  return two_digits(seconds / 3600) + ":" + two_digits(seconds / 60 % 60) + ":" +
         two_digits(seconds % 60);
}

void write_article(Session& s, std::string& destination, const std::string& override_group) {
  Files& files = s.platform.files;
  int64_t count = 0;
  if (!s.settings.ka9q_root.empty()) {
    count = write_spool_article(s, destination, override_group);
  } else {
    const std::string name = kSpool + destination;
    const std::string line_end = "\n";
    // The batch stays open from one article of the group to the next.
    if (s.batch == nullptr || s.batch_name != name) {
      close_batch(s);
      s.batch = files.open(name, Files::Mode::kAppend);
      s.batch_name = name;
    }
    common::File& file = *s.batch;
    int64_t header_position = -1;
    std::string message_id;
    try {
      // The header line is reserved first and filled in once the count is
      // known, so that the article streams to the file.
      // The article goes from this connection's link into its own batch
      // and touches nothing the run shares but the remembered IDs, which
      // lock themselves: a run with several connections lets the others
      // go on meanwhile.
      common::BlockingWait own_work;
      header_position = file.size();
      file.seek(header_position);
      file.write(std::string(kBatchHeaderSize, ' '));
      count = receive_lines(s, file, line_end, override_group, &message_id);
      file.seek(header_position);
      file.write(batch_header(count));
      file.seek(header_position + kBatchHeaderSize + count);
      // Each whole article reaches the file before the group's pointer
      // counts it.
      file.flush();
      remember_stored(s, message_id);
    } catch (...) {
      // A time-out, a closed link, a stop signal or a full disk inside the
      // article: the batch goes back to its whole articles, and the group's
      // pointer does not count this one, so the next run fetches it again.
      s.batch_name.clear();
      if (header_position >= 0) cut_back(files, name, s.batch, header_position);
      s.batch.reset();
      throw;
    }
    note_stored(s, message_id);
  }

  RunCounters& c = s.counters;
  c.bytes_total += static_cast<int32_t>(count);
  c.remaining_count -= 1;
  c.articles_total += 1;

  // The monotonic clock does not jump at midnight, so no day is added.
  int64_t ticks = common::monotonic_ticks(s.platform.clock) - s.run_start_ticks;
  if (ticks > 0) {
    c.elapsed_seconds = static_cast<int32_t>(std::nearbyint(static_cast<double>(ticks) / 18.2));
    if (s.settings.status_line_enabled) redraw_status_line(s);
  }
}

namespace {

// Reads up to size bytes from position on: fewer only at the end of the
// file.
size_t read_at(common::File& file, int64_t position, char* buffer, size_t size) {
  file.seek(position);
  size_t got = 0;
  while (got < size) {
    const size_t n = file.read(buffer + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

int64_t cut_to_whole_articles(common::File& batch) {
  const int64_t size = batch.size();
  const std::string kMagic = "#! rnews ";
  int64_t position = 0;
  while (position < size) {
    char header[kBatchHeaderSize];
    const size_t got = read_at(batch, position, header, sizeof header);
    std::string_view line(header, got);
    bool unfinished = got < sizeof header;
    int64_t count = 0;
    if (!unfinished) {
      const size_t blanks = line.find_first_not_of(' ');
      if (blanks == std::string_view::npos ||
          (blanks == kBatchHeaderSize - 1 && line.back() == '\n')) {
        unfinished = true;  // the reserved header line, never filled in
      } else if (line.starts_with(kMagic) && line.back() == '\n') {
        size_t digits = kMagic.size();
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
          count = count * 10 + (line[digits] - '0');
          ++digits;
        }
        if (digits == kMagic.size() || digits > kMagic.size() + 18) return 0;
        unfinished = size - position - kBatchHeaderSize < count;
      } else {
        return 0;
      }
    }
    if (unfinished) {
      batch.truncate(position);
      return size - position;
    }
    position += kBatchHeaderSize + count;
  }
  return 0;
}

void append_area_index(Session& s, const std::string& batch_name, const std::string& group) {
  const std::string prefix = batch_name.substr(0, batch_name.find('.'));
  std::unique_ptr<common::File> file = s.platform.files.open(kAreaIndex, Files::Mode::kAppend);
  file->write(prefix + "\t" + group + "\tun\n");
  file->sync();
  file->close();
}

void close_batch(Session& s) {
  if (s.batch == nullptr) return;
  std::unique_ptr<common::File> batch = std::move(s.batch);
  s.batch_name.clear();
  // One sync per batch and group: the articles are on the disk before a
  // new subscription file counts them. The batch is this connection's
  // own, and writing back its blocks takes the disk's time: the other
  // connections of the run go on meanwhile.
  {
    common::BlockingWait own_work;
    batch->sync();
  }
  batch->close();
  // What it holds is remembered once it is on the disk, under its name:
  // with the subscription file, or now when many IDs are waiting.
  save_remembered_ids_if_many(s);
}

void repair_spool_batches(Session& s) {
  std::vector<std::string> batches;
  std::string name;
  for (int64_t size = s.search.find_file("spool/n????.msg", &name); size >= 0;
       size = s.search.find_file("", &name)) {
    if (size > 0) batches.push_back(name);
  }
  cut_unended_index_line(s.platform.files);
  const std::unordered_set<std::string> listed = indexed_prefixes(s.platform.files);
  bool emptied = false;
  for (const std::string& batch : batches) {
    const std::string path = "spool/" + batch;
    auto file = s.platform.files.open(path, common::Files::Mode::kUpdate);
    int64_t cut = cut_to_whole_articles(*file);
    if (listed.count(common::to_lower(batch.substr(0, batch.find('.')))) != 0) {
      collect_batch_ids(*file, &s.stored_ids);
    }
    const bool empty = file->size() == 0;
    file->close();
    if (cut > 0) {
      s.screen.print_notice(path + ": an article broken off by an earlier run (" +
                          std::to_string(cut) + " bytes) was cut off");
    }
    if (empty) {
      // Its only article was broken off: the batch goes, and so does its
      // line in the index.
      s.platform.files.remove(path);
      emptied = true;
    }
  }
  drop_empty_index_lines(s.platform.files, emptied);
}

void drop_empty_index_lines(common::Files& files, bool removed_batches) {
  if (files.file_size(kAreaIndex) <= 0) return;
  const std::string text = common::read_whole_file(files, kAreaIndex);
  std::string kept;
  bool dropped = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    const std::string line = text.substr(at, end + 1 - at);
    at = end + 1;
    const std::string prefix = line.substr(0, line.find('\t'));
    // A line the fetcher wrote for a batch whose first article never came
    // whole (the run ended in between): no file, or an empty one.
    const bool ours = prefix.size() == 5 && (prefix[0] == 'n' || prefix[0] == 'N') &&
                      prefix.find_first_not_of("0123456789", 1) == std::string::npos;
    if (ours && files.file_size("spool/" + prefix + ".msg") <= 0 &&
        files.file_size("spool/" + prefix + ".hdr") <= 0) {
      dropped = true;
      continue;
    }
    kept += line;
  }
  if (dropped) {
    const std::string temporary =
        common::temporary_beside(files, kAreaIndex, std::string(kAreaIndex) + ".$$$");
    std::unique_ptr<common::File> file = files.open_replacement(temporary, kAreaIndex, 0666);
    file->write(kept);
    file->sync();
    file->close();
    files.replace(temporary, kAreaIndex);
  }
  if (dropped || removed_batches) files.sync_directory("spool");
}

std::string header_message_id(std::string_view head) {
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    std::string id;
    if (message_id_line(line, &id)) return id;
    at = end + 1;
  }
  return "";
}

void collect_batch_ids(common::File& batch, std::unordered_set<uint64_t>* ids) {
  // Most headers fit the first block; a longer one is read up to this.
  constexpr int64_t kFirstBlock = 1024;
  constexpr int64_t kLongestHeader = 65536;
  const int64_t size = batch.size();
  std::string block;
  int64_t position = 0;
  while (position + kBatchHeaderSize <= size) {
    char header[kBatchHeaderSize];
    const size_t got = read_at(batch, position, header, sizeof header);
    std::string_view line(header, got);
    if (got < sizeof header || !line.starts_with("#! rnews ") || line.back() != '\n') return;
    int64_t count = 0;
    size_t digits = 9;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9' && count < size) {
      count = count * 10 + (line[digits] - '0');
      ++digits;
    }
    if (digits == 9 || position + kBatchHeaderSize + count > size) return;
    std::string id;
    for (int64_t want = std::min(count, kFirstBlock);; want = std::min(count, kLongestHeader)) {
      block.resize(static_cast<size_t>(want));
      size_t have = 0;
      while (have < block.size()) {
        size_t n = batch.read(block.data() + have, block.size() - have);
        if (n == 0) break;
        have += n;
      }
      block.resize(have);
      id = header_message_id(block);
      const bool header_ended = block.find("\n\n") != std::string::npos || block.starts_with("\n");
      if (!id.empty() || header_ended || want == std::min(count, kLongestHeader)) break;
      batch.seek(position + kBatchHeaderSize);
    }
    if (!id.empty()) ids->insert(SeenIds::hash(id));
    position += kBatchHeaderSize + count;
  }
}

void cut_unended_index_line(common::Files& files) {
  const int64_t size = files.file_size(kAreaIndex);
  if (size <= 0) return;
  const std::string text = common::read_whole_file(files, kAreaIndex);
  if (text.ends_with('\n')) return;
  const size_t last = text.rfind('\n');
  std::unique_ptr<common::File> file = files.open(kAreaIndex, Files::Mode::kUpdate);
  file->truncate(last == std::string::npos ? 0 : static_cast<int64_t>(last + 1));
  file->sync();
  file->close();
}

std::unordered_set<std::string> indexed_prefixes(common::Files& files) {
  std::unordered_set<std::string> prefixes;
  if (files.file_size(kAreaIndex) <= 0) return prefixes;
  const std::string text = common::read_whole_file(files, kAreaIndex);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    prefixes.insert(common::to_lower(line.substr(0, line.find('\t'))));
    at = end + 1;
  }
  return prefixes;
}

}  // namespace fetcher
