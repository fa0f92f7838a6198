// The kill file: its text, then overview lines to judge, separated by a
// "====" line (fuzz_support.h); a third part names the group.
//
// Invariants:
//  - every fault names the file and a line of it that holds text;
//  - a verdict names no line, or the line of a rule that applies to the
//    group; a pattern that gave up names one too;
//  - judging the same line twice gives the same verdict;
//  - a Date field that reads as a date reads the same with the line's
//    blanks around it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fetcher/retrieval/kill_file.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts =
      fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 3);
  const std::string& text = parts[0];
  std::vector<std::string> faults;
  auto file = fetcher::KillFile::parse(text, "f.kil", &faults);

  // The lines of the text that hold something, by number: CR LF, LF and a
  // lone CR each end a line.
  std::set<int> item_lines;
  int number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find_first_of("\r\n", start);
    std::string_view line = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    ++number;
    if (line.find_first_not_of(" \t") != std::string_view::npos) item_lines.insert(number);
    start = end == std::string::npos ? text.size()
            : text.compare(end, 2, "\r\n") == 0 ? end + 2
                                               : end + 1;
  }
  for (const std::string& fault : faults) {
    size_t colon = fault.find(':', 6);
    int line = fault.rfind("f.kil:", 0) == 0 && colon != std::string::npos
                   ? std::atoi(fault.substr(6, colon - 6).c_str())
                   : 0;
    if (item_lines.count(line) == 0) fuzz::fail("fault without its line: " + fuzz::shown(fault));
  }

  const std::string group = parts[2].empty() ? "a.b" : parts[2];
  auto rules = file->rules_for(group);
  std::set<int> rule_lines;
  for (const fetcher::KillRule* rule : rules) rule_lines.insert(rule->line);
  std::string_view lines = parts[1];
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    fetcher::KillVerdict v = file->judge(rules, line, 1798113600);
    if ((v.rule_line != 0 && rule_lines.count(v.rule_line) == 0) ||
        (v.gave_up_line != 0 && rule_lines.count(v.gave_up_line) == 0)) {
      fuzz::fail("verdict names no rule of the group: " + fuzz::shown(line));
    }
    fetcher::KillVerdict again = file->judge(rules, line, 1798113600);
    if (again.rule_line != v.rule_line || again.gave_up_line != v.gave_up_line) {
      fuzz::fail("two verdicts for one line: " + fuzz::shown(line));
    }
    std::string date(fetcher::overview_field(line, 4));
    int64_t a = 0, b = 0;
    if (fetcher::parse_article_date(date, &a) &&
        (!fetcher::parse_article_date(" " + date + " ", &b) || a != b)) {
      fuzz::fail("the date reads otherwise with blanks around it: " + fuzz::shown(date));
    }
  }
  return 0;
}
