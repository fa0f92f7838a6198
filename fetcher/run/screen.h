#ifndef FETCHER_RUN_SCREEN_H_
#define FETCHER_RUN_SCREEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/console.h"

namespace fetcher {

// Colours are indexes of the 16-colour text palette: black, blue, green,
// cyan, red, magenta, brown, light grey, then the bright eight.
struct Colors {
  int foreground = 7;
  int background = 0;
};

// The console as the fetcher uses it: a scrolling text area with an
// optional status row at the bottom. On a terminal it writes ANSI/VT100
// sequences; otherwise plain lines only: no status row, no in-place
// counters, no cursor placement. A quiet run (set_quiet) shows only the
// lines given to print_notice.
//
// Sequences written on a terminal:
//   ESC 7 / ESC 8          save / restore the cursor
//   ESC [ t ; b r          scrolling region rows t..b;  ESC [ r  whole screen
//   ESC [ r ; c H          cursor to row r, column c
//   ESC [ c G              cursor to column c of the current row
//   ESC [ 2 K              clear the row
//   ESC [ A                cursor up one row
//   ESC [ ... m            colours (SGR); ESC [ 0 m resets them
//   ESC [ ? 25 h           cursor visible
class Screen {
 public:
  explicit Screen(common::Console& console);

  // False in a quiet run, which writes no screen control codes.
  bool smart() const { return smart_; }
  int rows() const { return rows_; }
  int column() const { return column_; }  // 0-based column of the cursor

  void print(std::string_view text);
  void print_line(std::string_view text) {
    print(text);
    new_line();
  }
  void new_line() { print("\n"); }
  // A line that shows in a quiet run too: a warning, an error, the run's
  // summary. Otherwise it is print_line: the line goes on where the cursor
  // is (a quiet run shows it as a line of its own).
  void print_notice(std::string_view text);
  // Quiet: print() shows nothing and the status row is given up; only
  // print_notice lines are written, as plain lines.
  void set_quiet(bool quiet);
  bool quiet() const { return quiet_; }
  // While it lives, a quiet screen shows every line (as plain lines): for
  // a prompt the user called up with a key.
  class Unquiet {
   public:
    explicit Unquiet(Screen& screen) : screen_(screen), quiet_(screen.quiet_) {
      screen.quiet_ = false;
    }
    ~Unquiet() { screen_.quiet_ = quiet_; }
    Unquiet(const Unquiet&) = delete;
    Unquiet& operator=(const Unquiet&) = delete;

   private:
    Screen& screen_;
    bool quiet_;
  };
  // Blanks up to the next print zone (columns 1, 15, 29, ... counted from 1).
  void next_zone();
  // In-place output at a column (1-based) of the current row: countdowns
  // and running counts. Nothing is shown when the console is not smart.
  void print_at_column(int column, std::string_view text);
  // For in-place counters that change with every line or article: true
  // (and noted) when the last redraw is at least 100 ms before now_ms, so
  // that the console never limits the fetch. Always false when not smart;
  // callers draw the final value unconditionally.
  bool redraw_due(int64_t now_ms) {
    if (!smart_ || now_ms - last_redraw_ms_ < 100) return false;
    last_redraw_ms_ = now_ms;
    return true;
  }

  // Reserves the bottom row for the status line in status colours and
  // shows text there; the rest is the text area in text colours.
  void setup_status_line(bool enabled, Colors text, Colors status,
                         std::string_view text_shown);
  // Rewrites the status row (keeping the text area's cursor).
  void draw_status(std::string_view text);
  // Gives the text area the whole screen again; does nothing when the
  // status line is off. Safe to call twice.
  void clear_status_line();
  // Puts the terminal's colours and cursor back; for every way out.
  void restore();
  // The bytes restore() would write, for an emergency end in a signal.
  std::string restore_sequence() const;

 private:
  std::string sgr(Colors c) const;
  common::Console& console_;
  bool smart_;
  bool quiet_ = false;
  int rows_;
  int column_ = 0;
  int64_t last_redraw_ms_ = -1000000;
  bool status_on_ = false;
  bool colors_set_ = false;
  Colors text_;
  Colors status_;
};

}  // namespace fetcher

#endif  // FETCHER_RUN_SCREEN_H_
