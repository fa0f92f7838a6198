/*
 * Runs the dialogue functions on a real Session and Link, with fakes for clock, console, keyboard,
 * files and connection. The tests script what the peer serves, then compare the bytes sent, the
 * text on the console and the way the run ended. For a break in mid-line, the peer's on_idle
 * callback presses the keys, so the Ctrl-B arrives once the partial line has been read.
 */
#include "fetcher/link/exchange.h"

#include <gtest/gtest.h>

#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

class ExchangeTest : public ::testing::Test {
 protected:
  ExchangeTest()
      : keyboard_(clock_),
        platform_{console_, keyboard_, clock_, files_, connector_},
        s_(platform_) {
    auto t = std::make_unique<testing::ScriptedTransport>(clock_);
    // The link takes ownership in the next step, so the plain pointer is kept first; it is good
    // only while this transport stays attached.
    peer_ = t.get();
    s_.link.attach(std::move(t));
  }
  // Runs f and returns the reason it ended the run with, or "returned".
  template <typename F>
  std::string outcome(F f) {
    // Only RunExit is turned into text; a RunEnd, as quit_and_exit throws, would pass through.
    try {
      f();
      return "returned";
    } catch (const RunExit& e) {
      return std::string(reason_message(e.reason)) + (e.detail.empty() ? "" : " " + e.detail);
    }
  }

  // The order of declaration is the order of construction: keyboard_ needs clock_, platform_
  // refers to the five fakes, and s_ is built on platform_.
  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  Session s_;
  testing::ScriptedTransport* peer_;
};

TEST_F(ExchangeTest, ResponseCode) {
  std::string line = "480 Authentication required";
  EXPECT_EQ(480, response_code(line));
  EXPECT_EQ("Authentication required", line);
  line = "abc";
  EXPECT_EQ(0, response_code(line));
  // Too large for a 32-bit code, so it must come back as 0 and not as a wrapped number.
  line = "99999999999 huge";
  EXPECT_EQ(0, response_code(line));
}

TEST_F(ExchangeTest, CommandsGoOutWithCrLf) {
  // 510 characters and CR LF make 512 bytes. All three sends stay far below kSendQueueLimit, so
  // they wait in the queue until the flush.
  send_command(s_, std::string(510, 'c'));
  send_text_line(s_, "text", 0);
  send_text_line(s_, "more", 1);
  EXPECT_EQ(0, s_.link.flush());
  // The two text lines sent since then must not have replaced the command.
  EXPECT_EQ(std::string(510, 'c'), s_.last_command);
  EXPECT_EQ(std::string(510, 'c') + "\r\ntextmore\r\n", peer_->sent());
}

TEST_F(ExchangeTest, DebugEchoStarsThePassword) {
  // Bit 1 echoes what is sent, bit 2 what is received; 3 turns on both.
  s_.settings.debug_flags = 3;
  peer_->serve("381 Enter password\r\n", 1);
  send_command(s_, "AUTHINFO PASS s3cret");
  std::string line;
  read_reply(s_, line);
  EXPECT_EQ("Send: AUTHINFO PASS ********\nGot: 381 Enter password\n", console_.bytes());
  s_.settings.debug_flags = 0;
  console_.clear();
  send_command(s_, "GROUP a");
  EXPECT_EQ("", console_.bytes());
}

TEST_F(ExchangeTest, CtrlBThenRResendsTheLastCommand) {
  send_command(s_, "GROUP misc.test");
  peer_->serve("2\t", 1);
  bool pressed = false;
  peer_->on_idle = [&] {
    // The callback can run again while the link waits for the second reply; without this guard
    // another Ctrl-B would break that read too.
    if (pressed) return;
    pressed = true;
    keyboard_.press(common::kCtrlB);
    keyboard_.press('r');
  };
  peer_->serve("211 3 1 3 misc.test\r\n", 2);  // the reply to the resent command
  std::string line;
  // The length of "211 3 1 3 misc.test": the "2" and TAB read before the break are not part of it.
  EXPECT_EQ(19, read_reply(s_, line));
  EXPECT_EQ("211 3 1 3 misc.test", line);
  EXPECT_EQ((Lines{"GROUP misc.test", "GROUP misc.test"}), peer_->lines());
  EXPECT_EQ(
      "\nPress any key....\n\a\nGot: 2\t\nLast Command: GROUP misc.test\n2{9}\n"
      "<R> repeats last command, <ESC> breaks the session: \n",
      console_.bytes());
}

TEST_F(ExchangeTest, RetryPromptKeys) {
  struct Case {
    std::vector<int> keys;  // after the Ctrl-B
    const char* outcome;
  };
  const Case kCases[] = {
      {{common::kEsc}, "Data Link Error! the session was broken off at the retry prompt"},
      {{}, "Data Link Error! the session was broken off at the retry prompt"},  // no key: ESC
      {{'x'}, "returned"},  // the partial line counts as complete
      {{common::kOtherKey}, "returned"},  // an arrow key is not ESC
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.outcome);
    // A case that ends in an error leaves its partial reply unfinished, so each case gets a new
    // connection; attach also clears the link's buffers and flags.
    auto peer = std::make_unique<testing::ScriptedTransport>(clock_);
    peer_ = peer.get();
    s_.link.attach(std::move(peer));
    peer_->serve("20");
    bool pressed = false;
    peer_->on_idle = [&] {
      if (pressed) return;
      pressed = true;
      keyboard_.press(common::kCtrlB);
      for (int k : c.keys) keyboard_.press(k);
    };
    std::string line;
    // Stays -1 when read_reply throws, so 2 proves that it returned the length of "20".
    int n = -1;
    EXPECT_EQ(c.outcome, outcome([&] { n = read_reply(s_, line); }));
    if (std::string(c.outcome) == "returned") {
      EXPECT_EQ(2, n);
      EXPECT_EQ("20", line);
    }
    // Removes keys a case left over, which would otherwise answer the prompts of the next one.
    while (keyboard_.take() != common::kNoKey) {
    }
  }
}

TEST_F(ExchangeTest, CtrlBWithNoKeyAfterIsALinkError) {
  // The Ctrl-B is taken by the countdown at once; with nothing more the
  // prompt waits its 90 ticks and gives up.
  keyboard_.press(common::kCtrlB);
  std::string line;
  EXPECT_EQ("Data Link Error! the session was broken off at the retry prompt",
            outcome([&] { read_reply(s_, line); }));
  // Nothing was received, so n is 0 and no dump line stands between the empty last command and the
  // prompt.
  EXPECT_NE(std::string::npos, console_.bytes().find("Got: \nLast Command: \n<R>"));
}

TEST_F(ExchangeTest, RetryDumpShowsCodes) {
  // The literal is split because "\xc8c" would be read as one longer hex escape. The byte 0xc8 is
  // 200 in the dump, the TAB 9.
  peer_->serve(std::string("a\tb\xc8") + "c");
  bool pressed = false;
  peer_->on_idle = [&] {
    if (pressed) return;
    pressed = true;
    keyboard_.press(common::kCtrlB);
    keyboard_.press('x');
  };
  std::string line;
  EXPECT_EQ(5, read_reply(s_, line));
  EXPECT_NE(std::string::npos, console_.bytes().find("\na{9}b{200}c\n"));
}

TEST_F(ExchangeTest, QuitShowsTheFarewell) {
  peer_->serve("205 Bye!\r\n", 1);
  try {
    quit_and_exit(s_);
    // Reached only if quit_and_exit came back, which it must not do.
    FAIL();
  } catch (const RunEnd& end) {
    EXPECT_EQ(0, end.status);
  }
  EXPECT_EQ(Lines{"QUIT"}, peer_->lines());
  EXPECT_EQ("\nQUIT... 205 Bye!\n", console_.bytes());
}

}  // namespace
}  // namespace fetcher
