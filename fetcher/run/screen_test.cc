#include "fetcher/run/screen.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"

namespace fetcher {
namespace {

constexpr const char* kStatus = "Online: 12 sek. (10.0.0.2)   Break: Hit ESC, CTRL-B or CTRL-Break";

TEST(Screen, StatusLineOnATerminal) {
  testing::FakeConsole console(/*terminal=*/true, /*rows=*/50);
  Screen screen(console);
  // Text colours 7 on 0 are the default, so no colour sequence is expected after ESC 8.
  screen.setup_status_line(true, {7, 0}, {0, 7}, kStatus);
  // Rows 1-49 scroll; row 50 holds the status text, black on light grey.
  EXPECT_EQ(std::string("\n\x1b[A\x1b" "7\x1b[1;49r\x1b[50;1H\x1b[0;30;47m\x1b[2K") + kStatus +
                "\x1b[0m\x1b" "8\x1b[?25h",
            console.bytes());
  console.clear();
  screen.clear_status_line();
  EXPECT_EQ("\x1b" "7\x1b[r\x1b[50;1H\x1b[0m\x1b[2K\x1b" "8\r\n", console.bytes());
  console.clear();
  screen.clear_status_line();  // once only
  EXPECT_EQ("", console.bytes());
}

// A quiet run on a terminal gives up the status row and shows only its
// notices, as plain lines; a prompt the user called up shows whole.
TEST(Screen, QuietShowsOnlyNotices) {
  testing::FakeConsole console(/*terminal=*/true, /*rows=*/50);
  Screen screen(console);
  screen.setup_status_line(true, {7, 0}, {0, 7}, kStatus);
  console.clear();
  screen.set_quiet(true);
  EXPECT_EQ("\x1b" "7\x1b[r\x1b[50;1H\x1b[0m\x1b[2K\x1b" "8\r\n\x1b[0m\x1b[?25h", console.bytes());
  console.clear();
  screen.print("group.one 5");
  screen.print_at_column(30, " 12 ");
  screen.draw_status(kStatus);
  screen.print_notice("WARNING: Too many articles! Loading 5 articles");
  {
    Screen::Unquiet shown(screen);
    screen.print_line("Press any key....");
  }
  screen.print_line("after the prompt");
  screen.restore();
  EXPECT_EQ("WARNING: Too many articles! Loading 5 articles\nPress any key....\n", console.bytes());
  EXPECT_FALSE(screen.smart());
}

TEST(Screen, ColoursAreMappedByColourNotNumber) {
  testing::FakeConsole console(true, 25);
  Screen screen(console);
  // Text yellow (14) on blue (1); status light grey on cyan (3).
  screen.setup_status_line(true, {14, 1}, {7, 3}, "s");
  EXPECT_NE(std::string::npos, console.bytes().find("\x1b[0;37;46m"));
  EXPECT_NE(std::string::npos, console.bytes().find("\x1b[0;93;44m"));
}

TEST(Screen, PlainStreamGetsNoControlSequences) {
  testing::FakeConsole console(/*terminal=*/false);
  Screen screen(console);
  screen.setup_status_line(true, {7, 0}, {0, 7}, kStatus);
  screen.print("n0001.out");
  screen.next_zone();
  screen.print("x");
  // This text is dropped completely, while next_zone still pads: nine characters plus five blanks
  // reach column 14.
  screen.print_at_column(30, " 5 ");
  screen.new_line();
  screen.clear_status_line();
  screen.restore();
  EXPECT_EQ("n0001.out     x\n", console.bytes());
}

TEST(Screen, PrintZonesEvery14Columns) {
  testing::FakeConsole console;
  Screen screen(console);
  screen.next_zone();  // at column 1 already: a zone of its own
  screen.print(std::string(14, 'a'));
  // The cursor is at column 28, exactly on a zone start, so it moves a full zone to 42.
  screen.next_zone();
  screen.print("b");
  EXPECT_EQ(std::string(14, ' ') + std::string(14, 'a') + std::string(14, ' ') + "b",
            console.bytes());
}

}  // namespace
}  // namespace fetcher
