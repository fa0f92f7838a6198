/*
 * Refuses articles by testing their overview lines against rules read from a text file.
 * load_kill_file has KillFile::parse sort the text into sections of rules and stores the result in
 * s.kill_file only when parse reported no fault. A GroupKills built after that picks the rules
 * whose section matches its group, and its kill method passes overview lines to KillFile::judge,
 * which stops at the first rule that matches. The rule pointers and compiled patterns belong to
 * the KillFile, so s.kill_file must stay in place while a GroupKills uses it.
 */
#include "fetcher/retrieval/kill_file.h"

// Must stand before pcre2.h: the width 8 maps the generic PCRE2 names to the _8 types that
// kill_file.h declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstring>
#include <utility>

#include "common/clock.h"
#include "common/files.h"
#include "common/text.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fetcher/retrieval/overview_pass.h"
#include "fetcher/run/run.h"
#include "fetcher/run/session.h"

namespace fetcher {

// The rules under one section header.
struct KillFile::Section {
  // The header's patterns in order; true: negated with '!'.
  std::vector<std::pair<bool, std::string>> patterns;
  bool every_group = false;  // the rules before the first header
  // A rule holds its compiled pattern as a bare pointer, so copying a rule or moving a section
  // neither duplicates nor frees the pattern; ~KillFile does the freeing.
  std::vector<KillRule> rules;
};

namespace {

constexpr int64_t kMaxRuleNumber = 2147483647;

// Ties a field's spelling in the file to its KillField. number decides which form a rule may take:
// true needs <, > or =, false needs ':' and a pattern.
struct FieldName {
  const char* name;
  KillField field;
  bool number;
};

// A field added here also needs a case in the switch of KillFile::judge that fits its kind, since
// the default there skips the rule without a word.
constexpr FieldName kFields[] = {
    {"Subject", KillField::kSubject, false},       {"From", KillField::kFrom, false},
    {"Date", KillField::kDate, false},             {"Message-ID", KillField::kMessageId, false},
    {"References", KillField::kReferences, false}, {"Xref", KillField::kXref, false},
    {"Lines", KillField::kLines, true},            {"Bytes", KillField::kBytes, true},
    {"Age", KillField::kAge, true},                {"Groups", KillField::kGroups, true},
};

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes above 127 go through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The result points into the static table, so it stays valid and nobody frees it; nullptr means
// the name is unknown.
const FieldName* find_field(std::string_view name) {
  for (const FieldName& f : kFields) {
    if (equal_nocase(name, f.name)) return &f;
  }
  return nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Drops a carriage return only at the end, where a CR LF line cut at its LF would leave one. The
// result is a view into s and lives no longer than its text.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A text cut at its first '#': the remark after a header or a number.
std::string_view before_remark(std::string_view s) { return strip(s.substr(0, s.find('#'))); }

// A run of decimal digits as a non-negative number; false when it is not
// one (empty, or another character), sets *too_big when it is one that
// exceeds limit.
bool digits_value(std::string_view s, int64_t limit, int64_t* value, bool* too_big) {
  *too_big = false;
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *too_big = false;
      return false;
    }
    // Once above limit the value only counts as too big; it is never
    // multiplied past what int64_t holds.
    if (!*too_big) {
      int digit = c - '0';
      // Tests before multiplying, so v never passes limit. With limit 31, "31" gives 1 > (31 - 1)
      // / 10 for no digit and is kept, while "35" reaches 3 > (31 - 5) / 10 = 2 and is too big.
      // The scan still goes on, because a later character that is no digit makes the text no
      // number at all.
      if (v > (limit - digit) / 10) {
        *too_big = true;
      } else {
        v = v * 10 + digit;
      }
    }
  }
  // On failure *value keeps what the caller had in it; only *too_big tells the two kinds of
  // failure apart.
  if (*too_big) return false;
  *value = v;
  return true;
}

using common::split_wildmat;

// The fields of an overview line that the rules read.
struct OverviewFields {
  std::string_view fixed[9];  // [1] the number .. [8] Lines
  int count = 0;              // the fixed fields the line has (an empty one counts)
  std::string_view xref;      // the value after "Xref:"
  bool has_xref = false;
};

// Cuts the line at its tabs without copying, so the fields are valid only as long as line is. "7",
// tab, "Hi", tab gives count 3 with an empty third field, while a line that stops after "Hi" gives
// count 2; judge relies on that difference. From the ninth field on, the first one that begins
// "Xref:" is taken.
OverviewFields split_overview(std::string_view line) {
  OverviewFields f;
  size_t start = 0;
  for (int n = 1;; ++n) {
    size_t tab = line.find('\t', start);
    std::string_view field =
        line.substr(start, tab == std::string_view::npos ? tab : tab - start);
    if (n <= 8) {
      f.fixed[n] = field;
      f.count = n;
    } else if (!f.has_xref && common::starts_with_nocase(field, "Xref:")) {
      f.xref = strip(field.substr(5));
      f.has_xref = true;
    }
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return f;
}

// A number field of the overview line; false when it is none, also for
// one that does not fit 63 bits (it is no number a rule could compare).
bool field_value(std::string_view text, int64_t* value) {
  bool too_big = false;
  return digits_value(strip(text), INT64_MAX, value, &too_big);
}

// Entries of an Xref value after the host name.
int64_t xref_groups(std::string_view xref) {
  int64_t count = 0;
  bool host = true;
  size_t i = 0;
  while (i < xref.size()) {
    while (i < xref.size() && is_blank(xref[i])) ++i;
    if (i == xref.size()) break;
    size_t end = i;
    while (end < xref.size() && !is_blank(xref[end])) ++end;
    if (!host) ++count;
    host = false;
    i = end;
  }
  return count;
}

// C++ division rounds toward zero, which would give an article dated an hour ahead the age 0. Here
// -3600 / 86400 is 0 with a remainder and unlike signs, so the result is -1.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }


}  // namespace

// Splits the text into words, then reads day, month, year, time and zone by position, counted from
// w so that a leading weekday shifts them by one. *seconds is written only on success.
bool parse_article_date(std::string_view text, int64_t* seconds) {
  // Words: blanks and commas separate; a comment in parentheses ends it.
  std::vector<std::string_view> words;
  size_t i = 0;
  // At most six words are read below, weekday to zone, so the cap merely stops a long field from
  // being split to its end.
  while (i < text.size() && words.size() < 7) {
    while (i < text.size() && (is_blank(text[i]) || text[i] == ',')) ++i;
    if (i == text.size() || text[i] == '(') break;
    size_t end = i;
    while (end < text.size() && !is_blank(text[end]) && text[end] != ',') ++end;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  size_t w = 0;
  if (w < words.size() && !words[w].empty() && std::isalpha(static_cast<unsigned char>(words[w][0]))) {
    ++w;  // the weekday
  }
  // Day, month, year and time are required; the zone may be missing and then counts as UTC.
  if (words.size() < w + 4) return false;
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t day = 0, year = 0;
  bool too_big = false;
  if (!digits_value(words[w], 31, &day, &too_big) || day < 1) return false;
  int month = 0;
  for (int m = 0; m < 12; ++m) {
    // Only the first three letters count, so "December" is read like "Dec".
    if (words[w + 1].size() >= 3 && equal_nocase(words[w + 1].substr(0, 3), kMonths[m])) {
      month = m + 1;
    }
  }
  if (month == 0) return false;
  if (!digits_value(words[w + 2], 99999, &year, &too_big)) return false;
  // The number of digits decides, not the value: "26" becomes 2026, "50" becomes 1950 and "126"
  // becomes 2026, while four digits stand as they are.
  if (words[w + 2].size() <= 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (words[w + 2].size() == 3) {
    year += 1900;
  }
  // hh:mm[:ss]
  std::string_view clock = words[w + 3];
  int64_t parts[3] = {0, 0, 0};
  int count = 0;
  size_t start = 0;
  for (; count < 3; ++count) {
    size_t colon = clock.find(':', start);
    std::string_view part =
        clock.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // The limit of 60 admits a leap second; hours and minutes are held to 23 and 59 after the
    // loop.
    if (!digits_value(part, 60, &parts[count], &too_big)) return false;
    if (colon == std::string_view::npos) {
      // The break skips the loop's own increment, so the last part is counted here: "11:15" leaves
      // count at 2, and "11" leaves 1, which is refused.
      ++count;
      break;
    }
    start = colon + 1;
  }
  if (count < 2 || parts[0] > 23 || parts[1] > 59) return false;
  // The zone: +hhmm / -hhmm, or a name; an unknown name counts as UTC.
  int64_t offset = 0;
  if (words.size() > w + 4) {
    std::string_view zone = words[w + 4];
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
      int64_t hhmm = 0;
      if (!digits_value(zone.substr(1), 9999, &hhmm, &too_big)) return false;
      // Hours and minutes are split by decimal place: 0330 gives 3 * 60 + 30 = 210 minutes, or
      // 12600 seconds. The offset is later subtracted, so 11:15:46 +0100 becomes 10:15:46 UTC.
      offset = (hhmm / 100 * 60 + hhmm % 100) * 60;
      if (zone[0] == '-') offset = -offset;
    } else {
      static constexpr std::pair<const char*, int> kZones[] = {
          {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
          {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
      for (const auto& [name, hours] : kZones) {
        if (equal_nocase(zone, name)) offset = hours * 3600;
      }
    }
  }
  *seconds = common::days_from_civil(year, month, static_cast<int>(day)) * 86400 +
             parts[0] * 3600 + parts[1] * 60 + parts[2] - offset;
  return true;
}

std::unique_ptr<KillFile> KillFile::parse(std::string_view text, const std::string& name,
                                          std::vector<std::string>* faults) {
  // The constructor is private, which rules out std::make_unique. The first section, made here
  // without a header, takes the rules that stand before any header.
  std::unique_ptr<KillFile> file(new KillFile);
  file->name_ = name;
  file->sections_.emplace_back();
  file->sections_.back().every_group = true;
  int line_number = 0;
  // An editor's UTF-8 byte order mark is no part of the first line.
  size_t start = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (start < text.size()) {
    // CR LF, a lone LF and a lone CR each end a line.
    size_t end = text.find_first_of("\r\n", start);
    std::string_view raw =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) {
      start = text.size();
    } else {
      start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    // Blank lines and remarks count too, so the number in a fault or a verdict is the line's
    // position in the file.
    ++line_number;
    std::string_view line = strip(raw);
    if (line.empty() || line[0] == '#') continue;
    auto fault = [&](const std::string& why) {
      faults->push_back(name + ":" + std::to_string(line_number) + ": " + why);
    };

    if (line[0] == '[') {
      // Remarks are cut from headers and numbers but not from patterns, where '#' is part of the
      // expression.
      std::string_view header = before_remark(line);
      if (header.size() < 2 || header.back() != ']') {
        fault("the section header has no closing ']'");
        continue;
      }
      Section section;
      // Gets the text between the brackets; an empty return means the list was accepted.
      std::string why = split_wildmat(header.substr(1, header.size() - 2), &section.patterns);
      if (!why.empty()) {
        fault(why);
        continue;
      }
      file->sections_.push_back(std::move(section));
      continue;
    }

    // [case] Field: pattern  |  Field < number
    std::string_view rest = line;
    bool with_case = false;
    auto take_word = [&] {
      size_t n = 0;
      while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '-')) ++n;
      std::string_view word = rest.substr(0, n);
      rest = strip(rest.substr(n));
      return word;
    };
    std::string_view word = take_word();
    // "case" is a prefix only when a letter follows. In "case: x" a ':' follows, so "case" is
    // looked up as a field name and reported as unknown.
    if (equal_nocase(word, "case") && !rest.empty() &&
        std::isalpha(static_cast<unsigned char>(rest[0]))) {
      with_case = true;
      word = take_word();
    }
    if (rest.empty() || (rest[0] != ':' && rest[0] != '<' && rest[0] != '>' && rest[0] != '=')) {
      fault("not a rule: write 'Field: pattern' or 'Field > number'");
      continue;
    }
    const FieldName* field = find_field(word);
    if (field == nullptr) {
      fault("unknown field '" + std::string(word) +
            "' (Subject, From, Date, Message-ID, References, Xref; Lines, Bytes, Age, Groups)");
      continue;
    }
    KillRule rule;
    rule.line = line_number;
    rule.field = field->field;
    char sign = rest[0];
    rest = strip(rest.substr(1));
    if (sign == ':') {
      if (field->number) {
        fault(std::string(field->name) + " is a number: compare it with <, > or = ('" +
              field->name + " > 10')");
        continue;
      }
      if (rest.empty()) {
        fault("the pattern is empty: it would kill every article");
        continue;
      }
      int error = 0;
      PCRE2_SIZE offset = 0;
      // Overview lines may hold bytes that are not valid UTF-8. PCRE2_MATCH_INVALID_UTF lets
      // pcre2_match work around them, where PCRE2_UTF alone would make it return an error for the
      // whole field.
      uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (with_case ? 0 : PCRE2_CASELESS);
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rest.data()), rest.size(),
                                       options, &error, &offset, nullptr);
      if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        // offset is where the fault was seen: the pattern's end for one
        // that stops short.
        size_t at = offset < rest.size() ? offset + 1 : rest.size();
        fault("the pattern does not compile at character " + std::to_string(at) + ": " +
              reinterpret_cast<const char*>(message));
        continue;
      }
      // Without JIT (not built for this machine) the interpreter runs it.
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      // From here the pattern must reach sections_, or nothing would free it; so no check that can
      // reject the rule comes after this.
      rule.pattern = code;
    } else {
      if (with_case) {
        fault("'case' belongs only in front of a pattern rule");
        continue;
      }
      if (!field->number) {
        fault(std::string(field->name) + " takes a pattern: '" + field->name + ": text'");
        continue;
      }
      std::string_view number = before_remark(rest);
      bool too_big = false;
      if (!digits_value(number, kMaxRuleNumber, &rule.value, &too_big)) {
        if (too_big) {
          fault("the number " + std::string(number) + " does not fit (0 to 2147483647)");
        } else if (!number.empty() && (number[0] == '<' || number[0] == '>' || number[0] == '=')) {
          fault("only <, > and = compare ('Lines > 999' for 1000 lines or more)");
        } else {
          fault("'" + std::string(number) + "' is not a number (0 to 2147483647)");
        }
        continue;
      }
      rule.op = sign;
    }
    file->sections_.back().rules.push_back(rule);
  }
  // One offset pair is enough, since judge only asks whether a pattern matched, not where.
  file->match_data_ = pcre2_match_data_create(1, nullptr);
  file->match_context_ = pcre2_match_context_create(nullptr);
  // file already owns whatever was allocated, so the throw frees it through ~KillFile.
  if (file->match_data_ == nullptr || file->match_context_ == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(file->match_context_, kMatchLimit);
  return file;
}

// Number rules have a null pattern, and parse can throw with a match block still null; PCRE2's
// free functions accept null and do nothing.
KillFile::~KillFile() {
  for (Section& section : sections_) {
    for (KillRule& rule : section.rules) pcre2_code_free(rule.pattern);
  }
  pcre2_match_data_free(match_data_);
  pcre2_match_context_free(match_context_);
}

size_t KillFile::rule_count() const {
  size_t n = 0;
  for (const Section& section : sections_) n += section.rules.size();
  return n;
}

// A group can match several sections and gets the rules of all of them. The pointers lead into
// sections_, so they are valid while this KillFile lives and its sections stay unchanged.
std::vector<const KillRule*> KillFile::rules_for(std::string_view group) const {
  std::vector<const KillRule*> rules;
  for (const Section& section : sections_) {
    // The rules before the first header have no patterns.
    if (!section.every_group && !common::wildmat_match(section.patterns, group)) continue;
    for (const KillRule& rule : section.rules) rules.push_back(&rule);
  }
  return rules;
}

// Although const, it lets PCRE2 write to the shared match_data_, so two threads must not call it
// on the same KillFile at once.
KillVerdict KillFile::judge(const std::vector<const KillRule*>& rules, std::string_view overview,
                            int64_t now) const {
  KillVerdict verdict;
  if (rules.empty()) return verdict;
  const OverviewFields f = split_overview(overview);
  bool dated = false, date_read = false;
  int64_t date = 0;
  for (const KillRule* rule : rules) {
    if (rule->pattern != nullptr) {
      // A field the line lacks is not an empty one: it matches nothing,
      // not even "^$".
      int fixed = 0;
      // Each continue in this switch moves on to the next rule. fixed stays 0 for Xref, which
      // passes the count test below and selects f.xref.
      switch (rule->field) {
        case KillField::kSubject: fixed = 2; break;
        case KillField::kFrom: fixed = 3; break;
        case KillField::kDate: fixed = 4; break;
        case KillField::kMessageId: fixed = 5; break;
        case KillField::kReferences: fixed = 6; break;
        case KillField::kXref:
          if (!f.has_xref) continue;
          break;
        default: continue;
      }
      if (fixed > f.count) continue;
      std::string_view subject = fixed == 0 ? f.xref : f.fixed[fixed];
      int rc = pcre2_match(rule->pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                           subject.size(), 0, 0, match_data_, match_context_);
      // PCRE2 returns 0 for a match with more groups than the one offset pair can hold, so 0
      // counts as a match too.
      if (rc >= 0) {
        verdict.rule_line = rule->line;
        return verdict;
      }
      // Only the first rule that gave up is kept. Later rules are still tried, and one of them may
      // yet kill the article.
      if (rc != PCRE2_ERROR_NOMATCH && verdict.gave_up_line == 0) verdict.gave_up_line = rule->line;
      continue;
    }
    int64_t value = 0;
    switch (rule->field) {
      case KillField::kLines:
        // A missing Lines field is an empty view here, which is no number, so the rule is skipped.
        if (!field_value(f.fixed[8], &value)) continue;
        break;
      case KillField::kBytes:
        if (!field_value(f.fixed[7], &value)) continue;
        break;
      case KillField::kAge:
        // The date is parsed at the first Age rule and kept for the others, a failed attempt
        // included.
        if (!date_read) {
          dated = parse_article_date(f.fixed[4], &date);
          date_read = true;
        }
        if (!dated) continue;
        value = floor_div(now - date, 86400);
        break;
      case KillField::kGroups:
        // Without an Xref field the count is unknown rather than 0, so "Groups < 2" does not
        // match.
        if (!f.has_xref) continue;
        value = xref_groups(f.xref);
        break;
      default: continue;
    }
    bool hit = rule->op == '<' ? value < rule->value
             : rule->op == '>' ? value > rule->value
                               : value == rule->value;
    if (hit) {
      verdict.rule_line = rule->line;
      return verdict;
    }
  }
  return verdict;
}

void load_kill_file(Session& s, const std::string& name) {
  common::Files& files = s.platform.files;
  if (files.is_directory(name)) {
    error_exit(s, Reason::kProgramError, "'" + name + "' is a directory, not a kill file");
  }
  if (files.file_size(name) < 0) return;  // no kill file: nothing is killed
  std::string text;
  try {
    text = common::read_whole_file(files, name);
  } catch (const common::IoError& e) {
    error_exit(s, Reason::kProgramError, "the kill file cannot be read: " + std::string(e.what()));
  }
  std::vector<std::string> faults;
  std::unique_ptr<KillFile> file = KillFile::parse(text, name, &faults);
  if (!faults.empty()) {
    // The faults are all shown before the run ends, so one run is enough to see every bad line.
    // They can quote the file's text, hence common::visible.
    for (const std::string& fault : faults) report_failure(s, common::visible(fault));
    error_exit(s, Reason::kProgramError,
               name + ": " + std::to_string(faults.size()) +
                   (faults.size() == 1 ? " rule" : " rules") +
                   " cannot be used; nothing was fetched");
  }
  s.kill_file = std::move(file);
}

GroupKills::GroupKills(Session& s, std::string_view group) : s_(s) {
  if (s.kill_file == nullptr) return;
  rules_ = s.kill_file->rules_for(group);
  // The time is read once per GroupKills, so Age is measured from the same moment for all articles
  // of the group.
  if (!rules_.empty()) now_ = s.platform.clock.unix_seconds();
}

bool GroupKills::kill(std::string_view overview, int32_t number) {
  PassOutput out(s_, /*deferred=*/false);
  return kill(overview, number, out);
}

bool GroupKills::kill(std::string_view overview, int32_t number, PassOutput& out) {
  // Also covers a run without a kill file, where s_.kill_file is null and must not be touched
  // below.
  if (rules_.empty()) return false;
  KillVerdict verdict = s_.kill_file->judge(rules_, overview, now_);
  const std::string& name = s_.kill_file->name();
  std::string id = common::visible(overview_field(overview, 5).substr(0, 250));
  // gave_up_line matters only when no rule matched: an article that another rule kills gets no
  // notice about a pattern that gave up.
  if (verdict.rule_line == 0) {
    if (verdict.gave_up_line != 0) {
      std::string text = name + ":" + std::to_string(verdict.gave_up_line) +
                         ": the pattern gave up (match limit) on article" +
                         common::format_number(number) + " " + id + ": not killed";
      out.log(text);
      out.new_line();
      out.print_notice(text);
    }
    return false;
  }
  out.count_killed();
  if (s_.settings.debug_flags != 0) {
    out.log("KILL:" + common::format_number(number) + " " + id + " " + name + ":" +
            std::to_string(verdict.rule_line));
  }
  return true;
}

}  // namespace fetcher
