#ifndef FETCHER_RETRIEVAL_OVERVIEW_PASS_H_
#define FETCHER_RETRIEVAL_OVERVIEW_PASS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fetcher {

struct Session;

// What the overview pass of a group shows, logs and counts, in its order.
// For the group the walk is reading, each step is done at once. For a
// group the walk selects ahead of itself (deferred), the steps are kept,
// packed in one string, and done by play() when the walk comes to the
// group: the screen, the log and the counters come out as if the walk had
// just read the overview.
class PassOutput {
 public:
  // column: where (from 1) the running article number is shown; a
  // deferred output gets it from play().
  PassOutput(Session& s, bool deferred, int column = 0)
      : s_(s), deferred_(deferred), column_(column) {}

  void print(std::string_view text) { step(kPrint, text); }
  void print_line(std::string_view text) { step(kPrintLine, text); }
  // A warning: shown in a quiet run too (Screen::print_notice).
  void print_notice(std::string_view text) { step(kPrintNotice, text); }
  void new_line() { step(kNewLine, std::string_view{}); }
  void log(std::string_view text) { step(kLog, text); }
  // The running article number at the column: always, or when a redraw
  // of the screen's in-place counters is due.
  void show_number(int32_t n, bool always) { step_number(always ? kNumber : kNumberIfDue, n); }
  // Prints text; the running number goes after it from then on.
  void print_and_move_column(std::string_view text) { step(kMoveColumn, text); }
  // One more article the kill file refused.
  void count_killed() { step(kKilled, std::string_view{}); }
  // What the duplicate test's result shows and counts (report_article).
  void article_result(int result) { step_number(kArticle, result); }

  // Does the kept steps, for the walk's group (deferred only).
  void play(int column);
  // The memory the kept steps take.
  int64_t bytes() const { return static_cast<int64_t>(steps_.capacity()); }
  void shrink() { steps_.shrink_to_fit(); }

 private:
  enum Kind : char {
    kPrint, kPrintLine, kPrintNotice, kNewLine, kLog, kNumber, kNumberIfDue, kMoveColumn,
    kKilled, kArticle
  };
  static bool carries_text(Kind k) {
    return k == kPrint || k == kPrintLine || k == kPrintNotice || k == kLog || k == kMoveColumn;
  }
  void step(Kind k, std::string_view text);
  static bool carries_number(Kind k) { return k == kNumber || k == kNumberIfDue || k == kArticle; }
  void step_number(Kind k, int32_t n);
  void run(Kind k, std::string_view text, int32_t n);

  Session& s_;
  bool deferred_;
  int column_;
  // Each step: its kind, then a 32-bit length and the text, a 32-bit
  // number, or nothing.
  std::string steps_;
};

// What the overview pass selected of a group's XOVER reply: the articles
// to fetch, in the overview's order (at most max_article of them), with
// what the fetch needs of each.
struct OverviewSelection {
  std::vector<int32_t> numbers;
  std::vector<int32_t> sizes;  // their overview byte counts (0: none)
  std::vector<uint64_t> ids;   // their Message-IDs' hashes (0: none)
  // Every overview line listed, and whether it was a duplicate (or
  // killed, or left whole in the spool by an earlier run).
  std::vector<std::pair<int32_t, bool>> listed;
  // The number of the last overview line listed, or next when none was.
  int32_t pointer = 0;

  int64_t bytes() const {
    return static_cast<int64_t>(numbers.capacity() * sizeof(int32_t) +
                                sizes.capacity() * sizeof(int32_t) +
                                ids.capacity() * sizeof(uint64_t) +
                                listed.capacity() * sizeof(listed[0]));
  }
  void shrink() {
    numbers.shrink_to_fit();
    sizes.shrink_to_fit();
    ids.shrink_to_fit();
    listed.shrink_to_fit();
  }
};

// The overview pass over the lines of a 224 reply to XOVER next-last for
// group: next_line gives each whole line after the status line (false at
// the closing "."). For each line it decides: ignored (no number in the
// range), too long for max_len, left whole in the spool by an earlier
// run, a duplicate (the Message-ID buffer, which each new ID joins), killed
// by the kill file, or selected; then max_article cuts the selection. What
// it shows, logs and counts goes to out.
OverviewSelection select_overview(Session& s, const std::string& group, int32_t next,
                                  int32_t last, int32_t max_len, int32_t max_article,
                                  const std::function<bool(std::string&)>& next_line,
                                  PassOutput& out);

// The lines of a reply held whole in text (each ended by LF, the status
// line first), as the walk reads them: joined up to kMaxJoinedLine, the
// closing "." ends them, a leading ".." loses a dot. With $debug: 2 each
// piece the walk would read goes to out as it would be shown.
class HeldLines {
 public:
  HeldLines(const std::string& text, Session& s, PassOutput& out);
  bool next(std::string& line);

 private:
  const std::string& text_;
  size_t pos_;
  bool shown_;  // the pieces read are shown ($debug: 2)
  PassOutput& out_;
};

}  // namespace fetcher

#endif  // FETCHER_RETRIEVAL_OVERVIEW_PASS_H_
