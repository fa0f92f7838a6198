#ifndef COMMON_TEXT_H_
#define COMMON_TEXT_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// A number in outside text that does not fit 32 bits.
class NumberOutOfRange : public std::runtime_error {
 public:
  explicit NumberOutOfRange(const std::string& text)
      : std::runtime_error("number out of range: '" + text + "'") {}
};

// The numeric value of the start of text: an optional sign, decimal digits
// and an optional fraction; blanks, TABs and LFs are skipped wherever they
// stand ("1 2" reads as 12); reading stops at the first character that
// cannot continue the number. Rounded to the nearest integer, halves to
// even; 0 when there is no number. Throws NumberOutOfRange beyond 32 bits.
int32_t numeric_value(std::string_view text);

// The one rule for reading a number out of text: leading blanks dropped;
// the number is the value of the text before the first separator (or,
// when there is none, before the first blank); text keeps what follows,
// with leading blanks removed, or becomes empty.
int32_t take_number(std::string& text, char separator);

// The printed-number form: a leading blank for 0 and above, "-" otherwise.
std::string format_number(int64_t n);

// Server text made safe for a terminal: bytes below 32 (except TAB) and
// 127 are shown as "{code}", so that no reply can drive the terminal.
std::string visible(std::string_view text);

// Blanks (code 32) removed at both ends / at the start / at the end.
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
bool starts_with_nocase(std::string_view s, std::string_view prefix);

// A decimal number of up to 18 digits and nothing else; -1 otherwise.
int64_t decimal_number(std::string_view text);

// The words of a line: what stands between blanks and TABs.
std::vector<std::string_view> words(std::string_view line);

// The pieces of text between separators: one more than there are
// separators ("" gives one empty piece).
std::vector<std::string> split(std::string_view text, char separator);
// The lines of a line that lone CRs end, each without its CR; a CR at the
// very end ends the last one and starts no other ("" gives one empty line).
std::vector<std::string> split_at_lone_cr(std::string_view line);

}  // namespace common

#endif  // COMMON_TEXT_H_
