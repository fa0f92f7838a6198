/*
 * Checks the reading, printing and splitting rules of common/text with GoogleTest. The number and
 * lone-CR cases run from tables, the others compare single results. A new rule for take_number
 * needs both a number and a remaining text in its row.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(TakeNumber, Table) {
  struct Case {
    const char* text;
    char separator;
    int32_t number;
    const char* rest;
  };
  // The lowest value is written as -2147483647 - 1 because 2147483648 by itself does not fit a
  // 32-bit int.
  const Case kCases[] = {
      {"  12,34", ',', 12, "34"},
      {"7", ',', 7, ""},
      {"abc def", ',', 0, "def"},
      {"480 Authentication required", '\t', 480, "Authentication required"},
      {"200\tword and more words", '\t', 200, "word and more words"},
      {"200 text\tword", '\t', 200, "word"},
      {"200", '\t', 200, ""},
      {"211 3 1 3 misc.test", '\t', 211, "3 1 3 misc.test"},
      {"2.5", ',', 2, ""},      // halves go to the even neighbour
      {"3.5", ',', 4, ""},
      {"2.51", ',', 3, ""},
      {"-2.5", ',', -2, ""},
      {"-7.6", ',', -8, ""},
      {"1 2,9", ',', 12, "9"},  // blanks inside a number are skipped
      {"", ',', 0, ""},
      {"12abc,5", ',', 12, "5"},
      {"\t5", '\t', 0, "5"},    // only blanks are dropped in front
      {"2147483647", ',', 2147483647, ""},
      {"-2147483648", ',', -2147483647 - 1, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // A fresh copy for each row, since take_number changes the string it is given.
    std::string text = c.text;
    EXPECT_EQ(c.number, take_number(text, c.separator));
    EXPECT_EQ(c.rest, text);
  }
}

TEST(TakeNumber, TooLargeIsAnErrorNotAWrap) {
  // One above the highest value, one too long even for 64 bits, and one below the lowest value.
  for (const char* text : {"2147483648", "99999999999999999999", "-2147483649"}) {
    SCOPED_TRACE(text);
    std::string s = text;
    EXPECT_THROW(take_number(s, ','), NumberOutOfRange);
  }
}

TEST(Visible, ControlBytesAreShownNotSent) {
  // The length 12 is passed because the text holds a zero byte, where a plain C string would end.
  EXPECT_EQ("a\tb{27}[2J{7}{0}{127}\xc3\xa4", visible(std::string("a\tb\x1b[2J\a\0\x7f\xc3\xa4", 12)));
}

TEST(FormatNumber, LeadingBlankForZeroAndAbove) {
  EXPECT_EQ(" 0", format_number(0));
  EXPECT_EQ(" 12", format_number(12));
  EXPECT_EQ("-3", format_number(-3));
}

}  // namespace
}  // namespace common

namespace common {
namespace {

TEST(Split, PiecesBetweenSeparatorsAndLinesEndedByLoneCr) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(Lines({""}), split("", '\t'));
  // Neighbouring separators and one at the end each produce an empty piece.
  EXPECT_EQ(Lines({"a", "", "b", ""}), split("a\t\tb\t", '\t'));
  const struct {
    const char* line;
    Lines lines;
  } cases[] = {
      {"", {""}},     {"a", {"a"}},        {"a\r", {"a"}},
      {"\r", {""}},   {"a\rb", {"a", "b"}}, {"a\r\rb\r", {"a", "", "b"}},
  };
  // visible turns a CR in the failure message into {13}, so the failing case can be told from the
  // output.
  for (const auto& c : cases) EXPECT_EQ(c.lines, split_at_lone_cr(c.line)) << visible(c.line);
}

TEST(Words, BetweenBlanksAndTabs) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(Words({}), words(""));
  EXPECT_EQ(Words({}), words(" \t "));
  // The views point into a string literal, which lives as long as the program, so comparing them
  // later is fine.
  EXPECT_EQ(Words({"a", "bc", "d"}), words("\ta  bc\td "));
}

}  // namespace
}  // namespace common
