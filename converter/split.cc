// Splitting batches and packets into message files: one file per message
// in vemnu\, named n0000.mes to n9999.mes (news) or m0000.mes to m9999.mes
// (mail), each holding the message byte for byte as it stood in the input.
//
//   AR, UN  rnews framing: each message behind a "#!" line whose characters
//           from the ninth on hold the byte count; an input that does not
//           begin with such a line is one mail message, written whole.
//   BN, BM  SOUP's binary form: each message behind its count as 4 bytes,
//           most significant first, taken as a signed 32-bit number.
//
// Messages go through the 2048-byte buffer of copy_bytes, never whole into
// memory. Each message is written under a staging name; once the input
// is split to its end, the messages take their names and the input goes,
// through the job record (converter/job.h): a run that is killed or fails
// half-way leaves the input and no message file of it, and the next run
// splits it once.

#include <cerrno>
#include "converter/split.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/newsgroups.h"
#include "common/text.h"
#include "converter/file_routines.h"
#include "converter/job.h"

namespace converter {

namespace {

constexpr char kOutputDir[] = "vemnu/";
constexpr char kQueueDir[] = "spool/";
constexpr int16_t kNamesPerKind = 10000;

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// The byte count of a "#!" line: the decimal number from its ninth
// character on, blanks before and after it skipped. The fetcher writes it
// as "#! rnews" and the count; the word is not looked at. A field that is
// no plain number (no digits, a fraction, other text after it) or does not
// fit in 32 bits counts 0 and sets *valid false: an empty message file is
// written and the bytes after the line become the next boundary line,
// which sends the whole input to a mail message, so nothing is lost.
int32_t boundary_count(const std::string& line, bool* valid) {
  *valid = false;
  size_t i = 8;
  while (i < line.size() && is_blank(line[i])) ++i;
  bool negative = false;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) negative = line[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + (line[i++] - '0');
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return 0;
  }
  if (i == digits) return 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i < line.size()) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return 0;
  *valid = true;
  return static_cast<int32_t>(value);
}

int32_t big_endian_count(const char bytes[4]) {
  const uint32_t value = (uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
                         (uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
                         (uint32_t{static_cast<unsigned char>(bytes[2])} << 8) |
                         uint32_t{static_cast<unsigned char>(bytes[3])};
  return static_cast<int32_t>(value);  // two's complement: 80 00 00 00 and up are negative
}

// Copies count bytes (any 64-bit count) in runs that copy_bytes takes.
void copy_count(ByteFile& source, ByteFile& target, int64_t count) {
  constexpr int64_t kRun = (std::numeric_limits<int32_t>::max() / kCopyBlock) * kCopyBlock;
  while (count > 0) {
    const int64_t run = count < kRun ? count : kRun;
    copy_bytes(source, target, static_cast<int32_t>(run));
    count -= run;
  }
}

// Passes a news message's text on to its queue file, with the local
// group taken out of its Newsgroups field (common/newsgroups.h): the
// header block is looked at line by line, the Newsgroups field with its
// folded lines whole; the body goes on as it is. A field that would name
// no group at all stays as written, and only_local_group() says so.
class NewsgroupsFilter {
 public:
  explicit NewsgroupsFilter(ByteFile& target) : target_(target) {}

  void write(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (in_header_ && i < text.size()) {
      const char ch = text[i++];
      if (passing_) {
        // A line too long to be a header line we change: it goes on as it
        // comes.
        out += ch;
        passing_ = ch != '\n';
        continue;
      }
      line_ += ch;
      if (ch == '\n') {
        end_line(&out);
      } else if (!in_field_ && line_.size() > kLongestKeptLine) {
        out += line_;
        line_.clear();
        passing_ = true;
      }
    }
    out.append(text, i);
    target_.write(out);
  }

  // The text ended (it always ends with an LF).
  void finish() {
    std::string out = line_;
    if (in_field_) out = field_out() + out;
    target_.write(out);
  }

  bool only_local_group() const { return only_local_group_; }

 private:
  static constexpr size_t kLongestKeptLine = 1000;

  void end_line(std::string* out) {
    std::string line = std::move(line_);
    line_.clear();
    if (in_field_ && (line[0] == ' ' || line[0] == '\t')) {
      field_ += line;
      return;
    }
    if (in_field_) *out += field_out();
    if (line == "\n") {
      in_header_ = false;
      *out += line;
      return;
    }
    const size_t colon = line.find(':');
    if (colon != std::string::npos && common::to_upper(line.substr(0, colon + 1)) == "NEWSGROUPS:") {
      in_field_ = true;
      field_ = line;
      return;
    }
    *out += line;
  }

  // The field as it goes out; ends the field.
  std::string field_out() {
    in_field_ = false;
    const size_t colon = field_.find(':') + 1;
    std::string value = field_.substr(colon, field_.size() - colon - 1);  // without its LF
    if (!common::remove_local_only_group(&value)) return field_;
    if (common::names_no_group(value)) {
      only_local_group_ = true;
      return field_;
    }
    return field_.substr(0, colon) + value + "\n";
  }

  ByteFile& target_;
  bool in_header_ = true;
  bool in_field_ = false;
  bool passing_ = false;
  bool only_local_group_ = false;
  std::string line_;   // the header line being read
  std::string field_;  // the Newsgroups field read so far
};

// Copies count bytes as text: a CR before an LF is dropped, and a message
// that does not end in an LF gets one. With news, the text goes through a
// NewsgroupsFilter.
void copy_as_text(ByteFile& source, ByteFile& target, int64_t count,
                  NewsgroupsFilter* news = nullptr) {
  auto write = [&](const std::string& text) {
    if (news != nullptr) {
      news->write(text);
    } else {
      target.write(text);
    }
  };
  char block[kCopyBlock];
  std::string out;
  bool held_cr = false;
  char last = '\n';
  while (count > 0) {
    const size_t n = count >= static_cast<int64_t>(kCopyBlock) ? kCopyBlock
                                                               : static_cast<size_t>(count);
    source.read(block, n);
    count -= static_cast<int64_t>(n);
    out.clear();
    for (size_t i = 0; i < n; ++i) {
      const char ch = block[i];
      if (held_cr) {
        held_cr = false;
        if (ch != '\n') out += '\r';
      }
      if (ch == '\r') {
        held_cr = true;
        continue;
      }
      out += ch;
    }
    if (!out.empty()) last = out.back();
    write(out);
  }
  if (held_cr) {
    write("\r");
    last = '\r';
  }
  if (last != '\n') write("\n");
  if (news != nullptr) news->finish();
}

// The names of the queue that spool/ holds, listed once per run; the
// counters only move on, so no name is tried twice in a run. A posted file
// that was kept (n????.snt) holds its number too.
void list_queued_names(Converter& c) {
  if (c.queued_names_listed) return;
  c.queued_names_listed = true;
  for (const common::DirEntry& entry : c.files.list_directory(kQueueDir)) {
    c.queued_names.insert(common::to_lower(entry.name));
  }
}

// The next free spool/n????.out (kind 'n') or spool/m????.out ('m'), from
// 0001 on.
std::string next_queue_name(Converter& c, char kind) {
  list_queued_names(c);
  int16_t& counter = kind == 'm' ? c.queue_mail_counter : c.queue_news_counter;
  while (counter < kNamesPerKind) {
    const std::string digits = std::to_string(counter + kNamesPerKind);
    const std::string stem = std::string(1, kind) + digits.substr(digits.size() - 4);
    ++counter;
    if (c.queued_names.count(stem + ".out") == 0 && c.queued_names.count(stem + ".snt") == 0) {
      return stem + ".out";
    }
  }
  const std::string letter(1, kind);
  throw ConverterExit{"pomlisk: " + std::string(kQueueDir) + letter + "0001.out to " + letter +
                          "9999.out are all taken: no name is left for a queued message",
                      kExitFailure};
}

// Writes a message under its staging name with write(out), synced, and
// records its rename to final_path for the job record. Half a message is no
// message: on a failure the staged file goes, and the input, which stays,
// is split again by the next run.
template <typename Write>
void stage_message(Converter& c, const std::string& staging, const std::string& final_path,
                   std::vector<JobStep>* staged, Write write) {
  try {
    ByteFile out(c.files, staging, common::Files::Mode::kWrite);
    write(out);
    out.close();
    sync_file(c, staging);
  } catch (...) {
    try {
      if (c.files.file_size(staging) >= 0) c.files.remove(staging);
    } catch (const common::IoError&) {
    }
    throw;
  }
  staged->push_back({JobStep::Kind::kRename, staging, final_path});
}

// Queues count bytes of the input from offset from under its staging name
// (see converter/job.h); returns the name it takes when the input is done.
// The fetcher posts n????.out files only, so a staged message is never
// posted half-written.
std::string queue_message(Converter& c, char kind, ByteFile& input, int64_t count, int64_t from,
                          std::vector<JobStep>* staged) {
  const std::string name = next_queue_name(c, kind);
  const std::string final_path = std::string(kQueueDir) + name;
  bool only_local_group = false;
  stage_message(c, staged_name(final_path), final_path, staged, [&](ByteFile& out) {
    input.set_position(from);
    if (kind != 'n') {
      copy_as_text(input, out, count);
      return;
    }
    NewsgroupsFilter news(out);
    copy_as_text(input, out, count, &news);
    only_local_group = news.only_local_group();
  });
  if (only_local_group) {
    c.say("pomlisk: " + final_path + ": its Newsgroups names no group but " +
          common::kLocalOnlyGroup + ": queued as written, tavrin will not post it");
  }
  return name;
}

// Writes count bytes of the input from offset from into a new message
// file under its staging name, synced; returns the name it takes when the
// input is done.
std::string write_message(Converter& c, const SplitTarget& target, char kind, ByteFile& input,
                          int64_t count, int64_t from, std::vector<JobStep>* staged) {
  if (target.queue) return queue_message(c, kind, input, count, from, staged);
  const std::string name = next_message_name(c, kind);
  const auto existing = c.existing_names.find(common::to_lower(name));
  // An empty file of that name is written over under its own spelling.
  const std::string final_path =
      kOutputDir + (existing != c.existing_names.end() ? existing->second : name);
  stage_message(c, staged_name(std::string(kOutputDir) + name), final_path, staged,
                [&](ByteFile& out) {
                  input.set_position(from);
                  copy_count(input, out, count);
                });
  return name;
}

// Removes the staged files of an input that a failure stopped, unless
// they were handed to a job record (the record then gives them names).
// Best effort: the failure being reported is the first one, and what is
// left the next run removes.
class StagedFiles {
 public:
  StagedFiles(Converter& c, std::vector<JobStep>& staged) : c_(c), staged_(staged) {}
  ~StagedFiles() {
    if (committed_) return;
    for (const JobStep& step : staged_) {
      if (step.kind != JobStep::Kind::kRename) continue;  // the input's removal
      try {
        if (c_.files.file_size(step.name) >= 0) c_.files.remove(step.name);
      } catch (...) {
        return;
      }
    }
  }
  void committed() { committed_ = true; }

 private:
  Converter& c_;
  std::vector<JobStep>& staged_;
  bool committed_ = false;
};

// The staged messages take their names, and the input goes when remove_input:
// recorded first, then carried out (converter/job.h).
void commit(Converter& c, std::vector<JobStep>& steps, StagedFiles& files,
            const std::string& input, bool remove_input) {
  if (remove_input) steps.push_back({JobStep::Kind::kRemove, input, ""});
  if (steps.empty()) return;
  if (steps.size() == 1 && remove_input) {
    files.committed();
    c.files.remove(input);  // nothing was staged: one step needs no record
    sync_directory_of(c, input);
    return;
  }
  // From here on the staged files are the record's: once it is in place
  // it gives them their names, and when it never got there the next run
  // removes them.
  files.committed();
  commit_job(c, steps);
}

// Bad input is converted all the same, so that nothing is lost, and said
// in one line.
void warn(Converter& c, const std::string& path, const std::string& text) {
  c.say("pomlisk: " + path + ": " + text);
}

// Lists vemnu\ once per run. A missing vemnu\ holds no name; opening the
// first message file then reports it. One that cannot be read is reported
// (IoError) before anything is written. The names written later need not
// be added: the counters only move on, so no name is tried twice in a run.
void list_taken_names(Converter& c) {
  if (c.taken_names_listed) return;
  c.taken_names_listed = true;
  try {
    for (const common::DirEntry& entry : c.files.list_directory(kOutputDir)) {
      if (entry.size > 0) c.taken_names.insert(common::to_lower(entry.name));
      c.existing_names[common::to_lower(entry.name)] = entry.name;
    }
  } catch (const common::IoError& e) {
    if (e.error_number() != ENOENT && e.error_number() != ENOTDIR) throw;
  }
}

}  // namespace

void make_output_directory(Converter& c, const std::string& dir) {
  if (c.files.is_directory(dir)) return;
  if (!c.files.make_directory(dir) && !c.files.is_directory(dir)) {
    throw ConverterExit{"pomlisk: cannot create " + dir, kExitFailure};
  }
  c.say("pomlisk: " + dir + " created");
}

std::string next_message_name(Converter& c, char kind) {
  list_taken_names(c);
  int16_t& counter = kind == 'm' ? c.mail_counter : c.news_counter;
  // The counter stops at 10000: above it the four digits would start over
  // at names already tried this run.
  while (counter < kNamesPerKind) {
    const std::string digits = std::to_string(counter + kNamesPerKind);
    const std::string name = std::string(1, kind) + digits.substr(digits.size() - 4) + ".mes";
    ++counter;
    if (c.taken_names.count(common::to_lower(name)) == 0) return name;
  }
  const std::string letter(1, kind);
  throw ConverterExit{"pomlisk: " + std::string(kOutputDir) + letter + "0000.mes to " + letter +
                          "9999.mes are all taken: no name is left for a message file",
                      kExitFailure};
}

bool split_message_file(Converter& c, const std::string& path, const std::string& option,
                        const SplitTarget& target) {
  const bool rnews = option == "AR" || option == "UN";
  const bool packet = option == "BN" || option == "BM";
  if (!rnews && !packet) return false;  // nothing to convert: the input stays
  const std::string& label = target.label.empty() ? path : target.label;
  const bool writing = !target.check_only;
  const char* const where = target.queue ? kQueueDir : kOutputDir;
  // A line about framing that is converted all the same.
  auto note = [&](const std::string& text) {
    if (writing) warn(c, label, text);
  };

  ByteFile input(c.files, path, common::Files::Mode::kRead);
  const int64_t length = input.length();
  std::vector<JobStep> staged;  // the messages written, under their staging names
  StagedFiles staged_files(c, staged);
  // The staged messages take their names (and the input goes, when whole),
  // or they are handed to the caller's record.
  auto settle = [&](bool whole) {
    if (target.deferred == nullptr) {
      commit(c, staged, staged_files, path, whole);
      return;
    }
    target.deferred->insert(target.deferred->end(), staged.begin(), staged.end());
    staged_files.committed();  // the caller's record names them, or the next run removes them
  };
  char head[2];
  input.read(head, sizeof head);
  const bool looks_like_batch = head[0] == '#' && head[1] == '!';
  input.set_position(0);

  for (;;) {
    const int64_t at = input.position();
    char kind = 'n';
    int64_t count;
    if (rnews) {
      int k;
      const std::string line = read_line(input, &k);
      if (input.end_of_data() && at == length) break;  // the end of the input
      if (!input.end_of_data() && line.compare(0, 2, "#!") == 0) {
        bool valid;
        count = boundary_count(line, &valid);
        if (!valid || count < 0) {
          note("the count in the \"#!\" line at byte " + std::to_string(at + 1) +
               (valid ? " is negative" : " is not a number") + ": an empty message file");
        }
      } else {
        // Not a batch (a mail file, whatever its first line), or a batch
        // whose framing broke: a line without "#!", a line of 256
        // characters or more, bytes left over without a line feed. The
        // whole input, from its first byte, is one mail message, so that
        // nothing is lost.
        if (writing) {
          const std::string name = write_message(c, target, 'm', input, length, 0, &staged);
          if (looks_like_batch) {
            note("no complete \"#!\" line at byte " + std::to_string(at + 1) +
                 ": the whole file is in " + where + name);
          }
        }
        break;
      }
    } else {
      char prefix[4];
      const size_t got = input.read(prefix, sizeof prefix);
      if (input.end_of_data()) {
        if (got > 0) {
          // Part of a count: a message that was cut off.
          warn(c, label, "ends inside a length prefix at byte " + std::to_string(at + 1) +
                             ": " + std::to_string(sizeof prefix - got) +
                             " bytes missing; the file stays");
          c.failed = true;
          input.close();
          settle(false);
          return false;
        }
        break;
      }
      count = big_endian_count(prefix);
      if (count < 0) {
        note("the length prefix at byte " + std::to_string(at + 1) + " is " +
             std::to_string(count) + ": an empty message file");
      }
      if (option == "BM") kind = 'm';
    }
    const int64_t left = length - input.position();
    if (count > left) {
      // A message cut off: it is not written, and the input stays for a
      // whole copy; the messages before it are written.
      warn(c, label, "the message at byte " + std::to_string(at + 1) + " is " +
                         std::to_string(count - left) + " bytes short; the file stays");
      c.failed = true;
      input.close();
      settle(false);
      return false;
    }
    if (writing) {
      write_message(c, target, kind, input, count, input.position(), &staged);
    } else if (count > 0) {
      input.set_position(input.position() + count);
    }
    if (input.position() >= length) break;
  }
  input.close();
  if (writing) settle(true);
  return true;
}

}  // namespace converter
