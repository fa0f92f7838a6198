/*
 * Reads numbers, words and lines out of outside text and prints numbers and raw bytes in a fixed
 * form. take_number strips blanks with trim_left, has numeric_value evaluate the front part and
 * leaves the remainder in the caller's string, ready for the next call. No state is kept between
 * calls. words returns views into its argument, so that text must outlive them, while the pieces
 * from split are copies.
 */
#include "common/text.h"

#include <cctype>
#include <cstdint>

namespace common {

namespace {

bool is_skipped(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

int32_t numeric_value(std::string_view text) {
  size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_skipped(text[i])) ++i;
  };
  skip();
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // The integer part is kept exactly; 2^31 is the largest magnitude that
  // can still be a 32-bit value (as -2^31).
  const int64_t kLimit = int64_t{1} << 31;
  int64_t whole = 0;
  bool overflow = false;
  for (skip(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); skip()) {
    // whole is at most 2^31 + 1 before this step, so the product stays far inside int64_t however
    // many digits follow.
    whole = whole * 10 + (text[i] - '0');
    if (whole > kLimit) {
      overflow = true;
      whole = kLimit + 1;
    }
    ++i;
  }
  // Rounding looks at the fraction's digits: the first decides, a 5 with
  // nothing but zeros behind it is a half and goes to the even neighbour.
  int first = -1;
  bool rest_nonzero = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (skip(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); skip()) {
      int d = text[i] - '0';
      if (first < 0) {
        first = d;
      } else if (d != 0) {
        rest_nonzero = true;
      }
      ++i;
    }
  }
  // whole is still a magnitude here, so both signs round alike: 2.5 stays 2 because 2 is even, 3.5
  // becomes 4, and 2.51 becomes 3 through rest_nonzero. Without a fraction first is -1 and nothing
  // is added.
  if (first > 5 || (first == 5 && (rest_nonzero || whole % 2 == 1))) ++whole;
  // This test follows the rounding because 2147483647.5 becomes 2^31, which fits with a minus sign
  // but not without one.
  if (overflow || whole > kLimit || (!negative && whole == kLimit)) {
    throw NumberOutOfRange(std::string(text));
  }
  return static_cast<int32_t>(negative ? -whole : whole);
}

int32_t take_number(std::string& text, char separator) {
  std::string s = trim_left(text);
  size_t p = s.find(separator);
  // A separator further on wins over an earlier blank: "200 text\tword" is cut at the TAB, gives
  // 200 and drops "text".
  if (p == std::string::npos) p = s.find(' ');
  if (p == std::string::npos) {
    // The text is emptied before the value is worked out, so it is empty even if numeric_value
    // throws; in the case below a throw leaves it unchanged.
    text.clear();
    return numeric_value(s);
  }
  int32_t n = numeric_value(std::string_view(s).substr(0, p));
  text = trim_left(std::string_view(s).substr(p + 1));
  return n;
}

std::string format_number(int64_t n) {
  return n >= 0 ? " " + std::to_string(n) : std::to_string(n);
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // The comparison needs the unsigned value: where char is signed, UTF-8 bytes would be negative
    // and count as below 32.
    if ((u < 32 && u != '\t') || u == 127) {
      out += '{';
      out += std::to_string(u);
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

std::string trim_left(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return std::string(s.substr(b));
}

std::string trim_right(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && s[e - 1] == ' ') --e;
  return std::string(s.substr(0, e));
}

std::string trim(std::string_view s) { return trim_left(trim_right(s)); }

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

int64_t decimal_number(std::string_view text) {
  // Eighteen nines fit int64_t, so the loop needs no overflow check.
  if (text.empty() || text.size() > 18) return -1;
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave i equal to start, and no empty word is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    // After a final separator start equals the size, where find and substr still work and yield
    // the closing empty piece.
    start = end + 1;
  }
}

std::vector<std::string> split_at_lone_cr(std::string_view line) {
  std::vector<std::string> lines = split(line, '\r');
  // The size test keeps the single empty line of ""; "\r" splits into two empty pieces and loses
  // one.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

}  // namespace common
