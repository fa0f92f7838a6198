#include "fetcher/retrieval/by_message_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/keyboard.h"
#include "testing/fakes.h"
#include "testing/memory_files.h"

namespace fetcher {
namespace {

using Lines = std::vector<std::string>;

TEST(NextMessageId, Table) {
  struct Case {
    const char* line;
    const char* id;
    const char* rest;
  };
  const Case kCases[] = {
      {"<a@x> b@x", "<a@x>", "b@x"},
      {"  <a@x>   b@x  ", "<a@x>", "  b@x"},
      {"b@x", "<b@x>", ""},
      {"  c@x  ", "<c@x>", ""},
      {"", "", ""},
      {"    ", "", ""},
      {"<a@x>\tb@x", "<a@x>\tb@x", ""},  // only blanks separate IDs
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::string line = c.line;
    EXPECT_EQ(c.id, next_message_id(line));
    EXPECT_EQ(c.rest, line);
  }
}

// The article as the server sends it, and as the batch stores it.
std::string wire_article(const std::string& name) {
  return "Path: x\r\nNewsgroups: group.a, group.b\r\nSubject: " + name +
         "\r\n\r\nNewsgroups: in the body\r\n..dot\r\n.\r\n";
}
std::string stored(const std::string& text) {
  std::string header = "#! rnews " + std::to_string(text.size());
  header.resize(31, ' ');
  return header + "\n" + text;
}
std::string stored_article(const std::string& name) {
  return stored("Path: x\nNewsgroups: local.vex_ppp,group.a, group.b\nSubject: " + name +
                "\n\nNewsgroups: in the body\n.dot\n");
}

// A Session over fakes; the server's replies are served one per command.
struct Rig {
  Rig()
      : keyboard_(clock_),
        platform_{console_, keyboard_, clock_, files_, connector_},
        peer_(clock_),
        s_(platform_) {
    files_.make_directory("spool");
    connector_.transport_ = &peer_;
    std::string error;
    s_.link.attach(connector_.connect("", 0, &error));
    s_.request_file = "tavrin.id";
  }
  void serve_in_turn(const Lines& replies) {
    for (size_t i = 0; i < replies.size(); ++i) peer_.serve(replies[i], static_cast<int>(i + 1));
  }
  std::string file(const std::string& name) { return common::read_whole_file(files_, name); }
  std::string batch() {
    return files_.file_size("spool/n0001.msg") < 0 ? "(none)" : file("spool/n0001.msg");
  }

  testing::FakeClock clock_;
  testing::FakeConsole console_;
  testing::FakeKeyboard keyboard_;
  testing::MemoryFiles files_;
  testing::FakeConnector connector_;
  Platform platform_;
  testing::ScriptedTransport peer_;
  Session s_;
};

TEST(FetchByMessageId, Requests) {
  struct Case {
    const char* name;
    std::string request;  // the request file
    Lines replies;
    Lines sent;
    std::string batch;
    std::string after;  // the request file after the run
  };
  const std::string kA = "220 0 <a@x> article\r\n" + wire_article("a");
  const std::string kB = "220 0 <b@x> article\r\n" + wire_article("b");
  const Case kCases[] = {
      {"two IDs on a line, one without brackets", "  <a@x>   b@x \r\n", {kA, kB},
       {"ARTICLE <a@x>", "ARTICLE <b@x>"}, stored_article("a") + stored_article("b"), ""},
      {"lines after an empty line are not read", "<a@x>\r\n\r\n<b@x>\r\n", {kA},
       {"ARTICLE <a@x>"}, stored_article("a"), "\r\n<b@x>\r\n"},
      {"a blank line is not the end", "a@x\n   \nb@x", {kA, kB},
       {"ARTICLE <a@x>", "ARTICLE <b@x>"}, stored_article("a") + stored_article("b"),
       "   \r\n"},
      {"an empty first line sends nothing", "\r\n<a@x>\r\n", {}, {}, "(none)",
       "\r\n<a@x>\r\n"},
      {"430 is skipped, 223 is not waited on, 221 stores the head",
       "<gone@x> <stat@x>  head@x <a@x>\r\nb@x\r\n",
       {"430 No such article\r\n", "223 0 <stat@x>\r\n",
        "221 0 <head@x> head\r\nPath: x\r\nNewsgroups: group.a\r\n.\r\n", kA,
        "430 No such article\r\n"},
       {"ARTICLE <gone@x>", "ARTICLE <stat@x>", "ARTICLE <head@x>", "ARTICLE <a@x>",
        "ARTICLE <b@x>"},
       stored("Path: x\nNewsgroups: local.vex_ppp,group.a\n") + stored_article("a"),
       // What was not found stays as written, for the next run.
       "<gone@x> <stat@x>\r\nb@x\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.files_.set("tavrin.id", c.request);
    rig.serve_in_turn(c.replies);
    fetch_by_message_id(rig.s_);
    EXPECT_EQ(c.sent, rig.peer_.lines());
    EXPECT_EQ(c.batch, rig.batch());
    EXPECT_EQ(c.after, rig.file("tavrin.id"));
    EXPECT_EQ(-1, rig.files_.file_size("tavrin.id.$$$"));
    // The batch is listed in the area index, under the group of ordered
    // articles, so that a SOUP packet carries it.
    if (c.batch == "(none)") {
      EXPECT_EQ(-1, rig.files_.file_size("spool/active"));
    } else {
      EXPECT_EQ("n0001\tlocal.vex_ppp\tun\n", rig.file("spool/active"));
    }
    EXPECT_EQ(-1, rig.s_.link.link_poll_byte());  // every reply read, no more
  }
}

TEST(FetchByMessageId, ARunThatBreaksOffKeepsWhatItStored) {
  Rig rig;
  rig.files_.set("tavrin.id", "<a@x> <b@x>\r\n");
  rig.serve_in_turn({"220 0 <a@x> article\r\n" + wire_article("a")});
  rig.peer_.close_after(2);
  EXPECT_THROW(fetch_by_message_id(rig.s_), RunExit);
  EXPECT_EQ(stored_article("a"), rig.batch());
  EXPECT_EQ("<b@x>\r\n", rig.file("tavrin.id"));
  EXPECT_EQ("n0001\tlocal.vex_ppp\tun\n", rig.file("spool/active"));
}

TEST(FetchByMessageId, ScreenLines) {
  {
    SCOPED_TRACE("no request file, or an empty one: no output at all");
    Rig rig;
    fetch_by_message_id(rig.s_);
    rig.files_.set("tavrin.id", "");
    fetch_by_message_id(rig.s_);
    EXPECT_EQ("", rig.console_.bytes());
    EXPECT_EQ(Lines{}, rig.peer_.lines());
  }
  {
    SCOPED_TRACE("every command and reply is shown");
    Rig rig;
    rig.files_.set("tavrin.id", "gone@x\r\n");
    rig.serve_in_turn({"430 No such article\r\n"});
    fetch_by_message_id(rig.s_);
    EXPECT_EQ("Getting Articles by message-id...\nARTICLE <gone@x>\n430 No such article\n",
              rig.console_.bytes());
  }
}

TEST(FetchByMessageId, EscSkipsTheRestOfTheLine) {
  Rig rig;
  rig.files_.set("tavrin.id", "<a@x> <b@x> <c@x>\r\n<d@x>\r\n");
  // ESC arrives while the first article is on its way.
  bool pressed = false;
  rig.peer_.on_idle = [&] {
    if (rig.peer_.lines().size() == 1 && !pressed) {
      pressed = true;
      rig.keyboard_.press(common::kEsc);
      rig.peer_.serve("220 0 <a@x>\r\n" + wire_article("a"), 1);
      rig.peer_.serve("220 0 <d@x>\r\n" + wire_article("d"), 2);
    }
  };
  fetch_by_message_id(rig.s_);
  EXPECT_EQ((Lines{"ARTICLE <a@x>", "ARTICLE <d@x>"}), rig.peer_.lines());
  EXPECT_EQ(stored_article("a") + stored_article("d"), rig.batch());
}

// With $cmd_stack: 3 the requests go out three at a time: the peer answers
// the first only once the third has arrived. The screen and the batch are
// those of one request at a time.
TEST(FetchByMessageId, RequestsGoOutCmdStackAtATime) {
  const std::string huge = "<" + std::string(300, 'h') + ">";
  const std::string kRequest = "<a@x> <b@x> " + huge + " <c@x> <d@x>\r\n<e@x>\r\n";
  const Lines kReplies = {"220 0 <a@x>\r\n" + wire_article("a"), "430 No such article\r\n",
                          "220 0 <c@x>\r\n" + wire_article("c"),
                          "222 0 <d@x>\r\nbody\r\n.\r\n", "220 0 <e@x>\r\n" + wire_article("e")};
  const Lines kSent = {"ARTICLE <a@x>", "ARTICLE <b@x>", "ARTICLE <c@x>", "ARTICLE <d@x>",
                       "ARTICLE <e@x>"};
  Rig one;
  one.s_.settings.cmd_stack = 1;
  one.files_.set("tavrin.id", kRequest);
  one.serve_in_turn(kReplies);
  fetch_by_message_id(one.s_);
  EXPECT_EQ(kSent, one.peer_.lines());

  Rig three;
  three.s_.settings.cmd_stack = 3;
  three.files_.set("tavrin.id", kRequest);
  // a, b and c are on the wire before a is answered; d follows a's reply,
  // and e (on the next line) b's.
  const int kAfter[] = {3, 3, 3, 4, 5};
  for (size_t i = 0; i < kReplies.size(); ++i) three.peer_.serve(kReplies[i], kAfter[i]);
  fetch_by_message_id(three.s_);
  EXPECT_EQ(kSent, three.peer_.lines());
  EXPECT_EQ(one.batch(), three.batch());
  EXPECT_EQ(one.console_.bytes(), three.console_.bytes());
  EXPECT_EQ(-1, three.s_.link.link_poll_byte());
}

// The window runs across the lines: IDs written one per line go out three
// at a time as well (the peer answers none before the third has arrived),
// in the file's order, each reply paired with its ID.
TEST(FetchByMessageId, TheWindowRunsAcrossLines) {
  Rig rig;
  rig.s_.settings.cmd_stack = 3;
  rig.files_.set("tavrin.id", "a@x\r\n   \r\n<b@x>\r\nc@x\r\nd@x\r\n\r\ne@x\r\n");
  rig.peer_.serve("220 0 <a@x>\r\n" + wire_article("a"), 3);
  rig.peer_.serve("430 No such article\r\n", 3);
  rig.peer_.serve("220 0 <c@x>\r\n" + wire_article("c"), 3);
  rig.peer_.serve("220 0 <d@x>\r\n" + wire_article("d"), 4);
  fetch_by_message_id(rig.s_);
  EXPECT_EQ((Lines{"ARTICLE <a@x>", "ARTICLE <b@x>", "ARTICLE <c@x>", "ARTICLE <d@x>"}),
            rig.peer_.lines());
  EXPECT_EQ(stored_article("a") + stored_article("c") + stored_article("d"), rig.batch());
  EXPECT_EQ(
      "Getting Articles by message-id...\nARTICLE <a@x>\n220 0 <a@x>\nARTICLE <b@x>\n"
      "430 No such article\nARTICLE <c@x>\n220 0 <c@x>\nARTICLE <d@x>\n220 0 <d@x>\n"
      "3 article(s) of tavrin.id stored: their IDs are taken out of it\n",
      rig.console_.bytes());
  EXPECT_EQ("   \r\n<b@x>\r\n\r\ne@x\r\n", rig.file("tavrin.id"));
  EXPECT_EQ(-1, rig.s_.link.link_poll_byte());
}

// ESC skips the rest of its own line only: the requests of the next line
// that are on the wire already are read and stored as usual.
TEST(FetchByMessageId, EscSkipsItsLineAndTheNextLinesGoOn) {
  Rig rig;
  rig.s_.settings.cmd_stack = 4;
  rig.files_.set("tavrin.id", "<a@x> <b@x> <c@x>\r\n<d@x> <e@x>\r\n");
  bool pressed = false;
  rig.peer_.on_idle = [&] {
    if (rig.peer_.lines().size() == 4 && !pressed) {
      pressed = true;
      rig.keyboard_.press(common::kEsc);
      rig.peer_.serve("220 0 <a@x>\r\n" + wire_article("a") + "220 0 <b@x>\r\n" +
                          wire_article("b") + "430 No such article\r\n" + "220 0 <d@x>\r\n" +
                          wire_article("d"),
                      4);
      rig.peer_.serve("220 0 <e@x>\r\n" + wire_article("e"), 5);
    }
  };
  fetch_by_message_id(rig.s_);
  EXPECT_EQ((Lines{"ARTICLE <a@x>", "ARTICLE <b@x>", "ARTICLE <c@x>", "ARTICLE <d@x>",
                   "ARTICLE <e@x>"}),
            rig.peer_.lines());
  EXPECT_EQ(stored_article("a") + stored_article("d") + stored_article("e"), rig.batch());
  EXPECT_EQ("<b@x> <c@x>\r\n", rig.file("tavrin.id"));
  EXPECT_EQ(-1, rig.s_.link.link_poll_byte());
}

TEST(FetchByMessageId, EscReadsTheRepliesInFlightAndStoresNoneOfThem) {
  Rig rig;
  rig.s_.settings.cmd_stack = 3;
  rig.files_.set("tavrin.id", "<a@x> <b@x> <c@x> <z@x>\r\n<d@x>\r\n");
  bool pressed = false;
  rig.peer_.on_idle = [&] {
    if (rig.peer_.lines().size() == 3 && !pressed) {
      pressed = true;
      rig.keyboard_.press(common::kEsc);
      rig.peer_.serve("220 0 <a@x>\r\n" + wire_article("a") + "220 0 <b@x>\r\n" +
                          wire_article("b") + "430 No such article\r\n",
                      3);
      rig.peer_.serve("220 0 <d@x>\r\n" + wire_article("d"), 4);
    }
  };
  fetch_by_message_id(rig.s_);
  EXPECT_EQ((Lines{"ARTICLE <a@x>", "ARTICLE <b@x>", "ARTICLE <c@x>", "ARTICLE <d@x>"}),
            rig.peer_.lines());
  EXPECT_EQ(stored_article("a") + stored_article("d"), rig.batch());
  EXPECT_EQ(-1, rig.s_.link.link_poll_byte());
}

// A request line of a megabyte: read whole, its IDs found across the
// blanks, and an ID longer than a server takes is not sent.
TEST(FetchByMessageId, VeryLongLine) {
  Rig rig;
  const std::string huge(1000, 'h');
  rig.files_.set("tavrin.id",
                 "a@x" + std::string(1 << 20, ' ') + huge + " <b@x>\r\n<c@x>\r\n");
  rig.serve_in_turn({"220 0 <a@x>\r\n" + wire_article("a"), "430 No such article\r\n",
                     "430 No such article\r\n"});
  fetch_by_message_id(rig.s_);
  EXPECT_EQ((Lines{"ARTICLE <a@x>", "ARTICLE <b@x>", "ARTICLE <c@x>"}), rig.peer_.lines());
  EXPECT_EQ(stored_article("a"), rig.batch());
  EXPECT_NE(std::string::npos,
            rig.console_.bytes().find("Message-ID too long (1002 bytes), not requested: <hhh"))
      << rig.console_.bytes();
}

}  // namespace
}  // namespace fetcher
