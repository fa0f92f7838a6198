#ifndef FETCHER_RETRIEVAL_KILL_FILE_H_
#define FETCHER_RETRIEVAL_KILL_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/wildmat.h"

// PCRE2's types (8-bit code units), as pcre2.h declares them.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace fetcher {

struct Session;
class PassOutput;

// The kill file: rules that refuse articles on their overview line alone,
// before anything is requested. Its text, one item a line (CR LF, LF or
// a lone CR ends a line):
//
//   # a remark                  a line whose first non-blank is '#'
//   [comp.lang.*,!comp.lang.c]  the groups the rules below apply to: a
//                               wildmat ('*', '?', ',' lists, '!' negates;
//                               the last pattern that matches decides);
//                               rules before the first header apply to
//                               every group
//   Subject: make money         a header field against a PCRE2 pattern,
//                               case ignored; the pattern is the rest of
//                               the line, blanks at both ends dropped
//   case From: ^Joe             the same with case significant
//   Lines > 1000                a number: Lines, Bytes, Age (whole days
//                               since Date), Groups (entries of Xref)
//                               compared with <, > or = to 0 .. 2^31-1
//
// Header fields: Subject, From, Date, Message-ID, References (the
// overview's fixed fields 2 to 6) and Xref (the optional field that
// begins "Xref:", wherever it stands after the fixed fields). A field the
// line lacks never matches, not even "^$" (an empty field the line has
// can); nor does a number field that is not a number, which includes one
// too big for 63 bits.
// An article is killed when any rule of its group matches.

enum class KillField { kSubject, kFrom, kDate, kMessageId, kReferences, kXref,
                       kLines, kBytes, kAge, kGroups };

struct KillRule {
  int line = 0;  // in the kill file, from 1
  KillField field = KillField::kSubject;
  pcre2_real_code_8* pattern = nullptr;  // a header rule's pattern, owned by KillFile
  char op = 0;              // '<', '>' or '=' for a number rule
  int64_t value = 0;
};

// What the rules said about one overview line.
struct KillVerdict {
  int rule_line = 0;     // the first rule that matched; 0: the article is kept
  int gave_up_line = 0;  // a pattern that hit the match limit (or stack
                         // limit) on the line and so did not match; 0: none
};

class KillFile {
 public:
  // The match limit of every pattern: a pattern that needs more steps on
  // a field gives up, and the rule does not match.
  static constexpr uint32_t kMatchLimit = 200000;

  // Parses the text of the file called name. Every rule that cannot be
  // used adds one line "name:line: fault" to faults; the rules that can
  // are kept.
  static std::unique_ptr<KillFile> parse(std::string_view text, const std::string& name,
                                         std::vector<std::string>* faults);
  ~KillFile();
  KillFile(const KillFile&) = delete;
  KillFile& operator=(const KillFile&) = delete;

  const std::string& name() const { return name_; }
  size_t rule_count() const;
  // The rules that apply to the group, in the file's order.
  std::vector<const KillRule*> rules_for(std::string_view group) const;
  // Tests one overview line against rules; now is the time in seconds
  // since 1970 (UTC), for Age.
  KillVerdict judge(const std::vector<const KillRule*>& rules, std::string_view overview,
                    int64_t now) const;

 private:
  struct Section;
  KillFile() = default;
  std::string name_;
  std::vector<Section> sections_;
  pcre2_real_match_data_8* match_data_ = nullptr;
  pcre2_real_match_context_8* match_context_ = nullptr;
};

using common::wildmat_match;

// Seconds since 1970 (UTC) of a Date field ("[Thu, ]24 Dec 2026 11:15:46
// +0100", two- and four-digit years, seconds and the weekday optional,
// numeric or named zones); false when it cannot be read.
bool parse_article_date(std::string_view text, int64_t* seconds);

// Reads the kill file name into s.kill_file when it exists. Each rule
// that cannot be used gets its line on the screen; then, as when the file
// cannot be read, the run ends (error_exit) before anything is sent.
void load_kill_file(Session& s, const std::string& name);

// The kill file at work in the overview pass of one group.
class GroupKills {
 public:
  GroupKills(Session& s, std::string_view group);
  // True when the rules kill the article of the overview line: it is
  // counted, and logged with $debug:. A pattern that gave up gets a line
  // on the screen and in the log. The caller has put the Message-ID into
  // the duplicate buffer already.
  bool kill(std::string_view overview, int32_t number);
  // The same with what it shows, logs and counts going to out.
  bool kill(std::string_view overview, int32_t number, PassOutput& out);

 private:
  Session& s_;
  std::vector<const KillRule*> rules_;
  int64_t now_ = 0;
};

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_KILL_FILE_H_
