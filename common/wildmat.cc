/*
 * Matches group names against comma-separated patterns. A wildmat given as text is split and
 * checked first, then its patterns are tried in order with glob_match. Callers with many groups to
 * test can split once and pass the list.
 */
#include "common/wildmat.h"

#include <cctype>

namespace common {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// '*' and '?' against group, ASCII case ignored.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing. On a later mismatch it takes one more character and
      // matching resumes behind it: "a*c" on "abcc" retries from the second, third and fourth
      // character. Only the latest star needs this.
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' ||
                std::tolower(static_cast<unsigned char>(pattern[p])) ==
                    std::tolower(static_cast<unsigned char>(text[t])))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Anything but stars left over has no text to match: "ab?" does not match "ab".
  return p == pattern.size();
}

// Splits a section header's wildmat into its patterns; "" when it is
// usable, else the fault.
std::string split_wildmat(std::string_view wildmat,
                          std::vector<std::pair<bool, std::string>>* patterns) {
  if (strip_blanks(wildmat).empty()) return "the section header names no groups";
  size_t start = 0;
  for (;;) {
    size_t comma = wildmat.find(',', start);
    std::string_view item =
        strip_blanks(wildmat.substr(start, comma == std::string_view::npos ? comma : comma - start));
    bool negated = !item.empty() && item[0] == '!';
    if (negated) item.remove_prefix(1);
    // Catches "a,,b", a trailing comma and a lone "!".
    if (item.empty()) return "an empty group pattern in the section header";
    for (char c : item) {
      if (c == '!' || c == '[' || c == ']' || c == '\\' || is_blank(c)) {
        return "the group pattern '" + std::string(item) + "' holds '" + std::string(1, c) +
               "': only '*' and '?' are wild, '!' only in front";
      }
    }
    // Appended without clearing; patterns before a faulty one stay in the list, so check the
    // result first.
    patterns->push_back({negated, std::string(item)});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return "";
}

bool wildmat_match(std::string_view wildmat, std::string_view group) {
  std::vector<std::pair<bool, std::string>> patterns;
  if (!split_wildmat(wildmat, &patterns).empty()) return false;
  return wildmat_match(patterns, group);
}

bool wildmat_match(const std::vector<std::pair<bool, std::string>>& patterns,
                   std::string_view group) {
  bool matched = false;
  for (const auto& [negated, pattern] : patterns) {
    // Later matches overrule earlier ones: "comp.*,!comp.lang.*" takes comp.lang.c in, then out
    // again.
    if (glob_match(pattern, group)) matched = !negated;
  }
  return matched;
}

}  // namespace common
