// The numbers in outside text: numeric_value, take_number and what is
// built on them (response_code, group_pointer), and the text helpers that
// make server text safe to show.
//
// Invariants:
//  - numeric_value agrees with the rule written out afresh: blanks, TABs
//    and LFs dropped first, then sign, digits and fraction, rounded to the
//    nearest integer with halves to even, NumberOutOfRange exactly when the
//    result does not fit 32 bits;
//  - take_number is numeric_value of the text before the first separator
//    (or blank), and the text keeps what follows without leading blanks;
//  - response_code and group_pointer never throw;
//  - format_number reads back as the same number;
//  - visible() leaves no control byte but TAB; trim leaves no blank at
//    the ends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fetcher/link/exchange.h"
#include "fetcher/retrieval/group_fetch.h"
#include "fuzz/fuzz_support.h"

namespace {

bool dropped(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// nullopt: out of range.
std::optional<int64_t> reference_value(std::string_view text) {
  std::string t;
  for (char c : text) {
    if (!dropped(c)) t += c;
  }
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  std::string whole_digits;
  while (i < t.size() && digit(t[i])) whole_digits += t[i++];
  std::string fraction;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && digit(t[i])) fraction += t[i++];
  }
  size_t nonzero = whole_digits.find_first_not_of('0');
  whole_digits = nonzero == std::string::npos ? "" : whole_digits.substr(nonzero);
  if (whole_digits.size() > 10) return std::nullopt;
  int64_t whole = whole_digits.empty() ? 0 : std::stoll(whole_digits);
  if (!fraction.empty()) {
    const int first = fraction[0] - '0';
    const bool rest = fraction.find_first_not_of('0', 1) != std::string::npos;
    if (first > 5 || (first == 5 && (rest || whole % 2 == 1))) ++whole;
  }
  const int64_t limit = int64_t{1} << 31;
  if (whole > limit || (!negative && whole == limit)) return std::nullopt;
  return negative ? -whole : whole;
}

std::optional<int64_t> actual_value(std::string_view text) {
  try {
    return common::numeric_value(text);
  } catch (const common::NumberOutOfRange&) {
    return std::nullopt;
  }
}

std::string shown_value(const std::optional<int64_t>& v) {
  return v ? std::to_string(*v) : "out of range";
}

void check_numeric_value(std::string_view text) {
  const auto expected = reference_value(text);
  const auto actual = actual_value(text);
  FUZZ_CHECK(expected == actual, "numeric_value('" + fuzz::shown(text) + "') = " +
                                     shown_value(actual) + ", expected " + shown_value(expected));
}

void check_take_number(const std::string& text, char separator) {
  const std::string s = common::trim_left(text);
  size_t p = s.find(separator);
  if (p == std::string::npos) p = s.find(' ');
  const std::string number = p == std::string::npos ? s : s.substr(0, p);
  const std::string rest = p == std::string::npos ? "" : common::trim_left(s.substr(p + 1));
  const auto expected = reference_value(number);

  std::string line = text;
  std::optional<int64_t> actual;
  try {
    actual = common::take_number(line, separator);
  } catch (const common::NumberOutOfRange&) {
    actual = std::nullopt;
    line = rest;  // what the text keeps after a throw is not checked
  }
  FUZZ_CHECK(expected == actual && line == rest,
             "take_number('" + fuzz::shown(text) + "', " + std::to_string(separator) +
                 ") = " + shown_value(actual) + " leaving '" + fuzz::shown(line) + "', expected " +
                 shown_value(expected) + " leaving '" + fuzz::shown(rest) + "'");

  std::string reply = text;
  const int32_t code = fetcher::response_code(reply);  // must not throw
  if (separator == '\t') {
    FUZZ_CHECK(code == (expected ? *expected : 0),
               "response_code('" + fuzz::shown(text) + "') = " + std::to_string(code));
  }
  fetcher::group_pointer(text);  // must not throw
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_numeric_value(text);
  check_take_number(text, '\t');
  check_take_number(text, ',');

  if (size >= 4) {
    const int32_t n = static_cast<int32_t>(uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 |
                                           uint32_t{data[2]} << 8 | uint32_t{data[3]});
    const std::string printed = common::format_number(n);
    FUZZ_CHECK(actual_value(printed) == n,
               "format_number(" + std::to_string(n) + ") = '" + printed + "' does not read back");
  }

  const std::string shown = common::visible(text);
  for (unsigned char c : shown) {
    FUZZ_CHECK((c >= 32 && c != 127) || c == '\t',
               "visible() let a control byte through: '" + fuzz::shown(shown) + "'");
  }
  const std::string trimmed = common::trim(text);
  FUZZ_CHECK(trimmed.empty() || (trimmed.front() != ' ' && trimmed.back() != ' '),
             "trim left a blank: '" + fuzz::shown(trimmed) + "'");
  FUZZ_CHECK(text.find(trimmed) != std::string::npos, "trim() is not a part of its text");
  return 0;
}
