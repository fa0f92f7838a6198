/*
 * Turns the fetcher's output into console bytes and keeps count of the cursor's column, which
 * next_zone needs to pad correctly. Text goes through print, which a quiet run silences; control
 * sequences are written to the console directly and only while smart_ is true. setup_status_line
 * has to come before draw_status, which does nothing until a status row exists, and restore undoes
 * both the row and the colours.
 */
#include "fetcher/run/screen.h"

#include <cstdlib>
#include <cstring>

namespace fetcher {

namespace {

// Palette index (low three bits) to ANSI colour number.
constexpr int kAnsiColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// An unset TERM counts as able; only "dumb" rules a terminal out.
bool smart_terminal(common::Console& console) {
  if (!console.is_terminal()) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace

Screen::Screen(common::Console& console)
    : console_(console), smart_(smart_terminal(console)), rows_(console.rows()) {
  // Fewer than two rows cannot hold both a text area and a status row, so 25 are assumed.
  if (rows_ < 2) rows_ = 25;
}

void Screen::print(std::string_view text) {
  if (quiet_) return;
  console_.write(text);
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      column_ = 0;
    } else if (c == '\t') {
      // A tab moves to the next multiple of 8: from column 9 to 16.
      column_ = (column_ / 8 + 1) * 8;
    } else if (c == '\b') {
      if (column_ > 0) --column_;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != 7) {
      ++column_;  // UTF-8 continuation bytes take no column
    }
  }
}

void Screen::print_notice(std::string_view text) {
  if (quiet_) {
    std::string line(text);
    line += '\n';
    console_.write(line);
    return;
  }
  print_line(text);
}

void Screen::set_quiet(bool quiet) {
  // restore() has to run before the two flags change: it does nothing once smart_ is false, and
  // its last line break goes through print(). smart_ stays false even if quiet is turned off
  // later.
  if (quiet && !quiet_) {
    // What was drawn is put back; a screen that drew nothing writes nothing.
    if (status_on_ || colors_set_) restore();
    smart_ = false;
  }
  quiet_ = quiet;
}

void Screen::next_zone() {
  // From column 9 the target is 14, so 5 blanks; a cursor already on a zone start moves a full 14.
  int target = (column_ / 14 + 1) * 14;
  print(std::string(static_cast<size_t>(target - column_), ' '));
}

void Screen::print_at_column(int column, std::string_view text) {
  if (!smart_) return;
  console_.write("\x1b[" + std::to_string(column) + "G");
  column_ = column - 1;
  print(text);
}

// Yellow (14) on blue (1) gives "0;93;44": 14 & 7 is 6, mapped to 3 and added to 90, and 1 maps to
// 4, added to 40.
std::string Screen::sgr(Colors c) const {
  int fg = c.foreground & 15;
  int bg = c.background & 15;
  std::string s = "\x1b[0;";
  s += std::to_string((fg >= 8 ? 90 : 30) + kAnsiColor[fg & 7]);
  s += ";";
  s += std::to_string((bg >= 8 ? 100 : 40) + kAnsiColor[bg & 7]);
  s += "m";
  return s;
}

void Screen::setup_status_line(bool enabled, Colors text, Colors status,
                               std::string_view text_shown) {
  text_ = text;
  status_ = status;
  if (!smart_) return;
  // The terminal's own colours stand for the default light grey on black.
  std::string text_sgr;
  if (text.foreground != 7 || text.background != 0) {
    text_sgr = sgr(text);
    colors_set_ = true;
  }
  std::string out;
  if (enabled) {
    // Make sure the cursor is not on the row that becomes the status row.
    out += "\n\x1b[A";
    // Setting the scrolling region moves the cursor to the top left, so its place is saved first
    // and restored at the end.
    out += "\x1b" "7";
    out += "\x1b[1;" + std::to_string(rows_ - 1) + "r";
    out += "\x1b[" + std::to_string(rows_) + ";1H";
    out += sgr(status);
    out += "\x1b[2K";
    out += text_shown;
    out += "\x1b[0m";
    out += "\x1b" "8";
    status_on_ = true;
    colors_set_ = true;
  }
  out += text_sgr;
  out += "\x1b[?25h";
  console_.write(out);
  column_ = 0;
}

void Screen::draw_status(std::string_view text) {
  if (!smart_ || !status_on_) return;
  std::string out = "\x1b" "7";
  out += "\x1b[" + std::to_string(rows_) + ";1H";
  out += sgr(status_);
  out += "\x1b[2K";
  out += text;
  out += "\x1b[0m";
  // The reset after the status text also drops the text area's colours, so they are set again
  // unless they are the default.
  if (text_.foreground != 7 || text_.background != 0) out += sgr(text_);
  out += "\x1b" "8";
  console_.write(out);
}

void Screen::clear_status_line() {
  if (!smart_ || !status_on_) return;
  std::string out = "\x1b" "7";
  out += "\x1b[r";
  out += "\x1b[" + std::to_string(rows_) + ";1H";
  out += "\x1b[0m\x1b[2K";
  out += "\x1b" "8";
  if (text_.foreground != 7 || text_.background != 0) out += sgr(text_);
  console_.write(out);
  status_on_ = false;
  print("\r\n");
}

std::string Screen::restore_sequence() const {
  if (!smart_) return "";
  std::string out;
  if (status_on_) {
    out += "\x1b" "7\x1b[r\x1b[" + std::to_string(rows_) + ";1H\x1b[0m\x1b[2K\x1b" "8\r\n";
  }
  out += "\x1b[0m\x1b[?25h";
  return out;
}

void Screen::restore() {
  if (!smart_) return;
  clear_status_line();
  if (colors_set_) console_.write("\x1b[0m");
  console_.write("\x1b[?25h");
  console_.flush();
}

}  // namespace fetcher
